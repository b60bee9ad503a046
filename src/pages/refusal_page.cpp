// The refused form post's page, kept as the page templates are kept: without indentation.
#include "pages/refusal_page.h"

namespace lumara {

namespace {

constexpr std::string_view kCrossSiteRefusalPage = R"html(<!DOCTYPE html>
<html lang="sl">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta name="description" content="Spletna banka Lumara ni sprejela obrazca, poslanega z druge strani.">
<title>Lumara - Zavrnjeno</title>
<link rel="stylesheet" href="/static/style.css">
<link rel="icon" type="image/svg+xml" href="data:image/svg+xml,%3Csvg%20xmlns='http://www.w3.org/2000/svg'%20viewBox='0%200%2032%2032'%3E%3Crect%20width='32'%20height='32'%20rx='6'%20fill='%232c3e50'/%3E%3Cpath%20fill='%23fff'%20d='M16%205L4%2011v3h24v-3zM7%2016h3v8H7zm7.5%200h3v8h-3zM22%2016h3v8h-3zM4%2026h24v3H4z'/%3E%3C/svg%3E">
</head>
<body>
<div class="container">
<header class="header">
<div class="bank-logo">
<h1>🏦 Lumara</h1>
<p class="tagline">Vaša varnost, naša prioriteta</p>
</div>
</header>
<main class="main">
<div class="form-container">
<h2>Obrazec ni bil sprejet</h2>
<div class="alert alert-error" role="alert">Obrazec je bil poslan z druge strani, zato ga nismo sprejeli.</div>
<p class="form-subtitle">Za prijavo ali registracijo odprite našo stran neposredno in obrazec izpolnite znova.</p>
<div class="form-footer">
<p><a href="/">← Nazaj na domačo stran</a></p>
</div>
</div>
</main>
<footer class="footer">
<p>© 2026 Lumara. Vse pravice pridržane.</p>
<p class="license">Lumara je demonstracijska banka brez prave bančne licence; prikazani računi in zneski niso resnični.</p>
</footer>
</div>
</body>
</html>
)html";

}  // namespace

std::string_view crossSiteRefusalPage() noexcept { return kCrossSiteRefusalPage; }

}  // namespace lumara
