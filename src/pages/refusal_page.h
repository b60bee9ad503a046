// The page a refused form post gets: a small page in the site's frame that says why the form
// was not taken and leads back home.
#pragma once

#include <string_view>

namespace lumara {

/// The page, complete and fixed (it shows no values): the pages' head, header and footer around
/// a short Slovene message and a link to "/". Lives as long as the process.
std::string_view crossSiteRefusalPage() noexcept;

}  // namespace lumara
