// The web bank in a real browser through Debian's nginx with TLS, at https://localhost:PORT:
// with the documented nginx site (docs/nginx-site.conf) and with the same site at nginx's default
// proxy settings. The certificate is made for the run, so the browser is told to accept it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, logInAt, messages, registerAccount, startServer, stopServer } from './support.mjs';
import { proxyUnavailable, startTLSProxy, stopTLSProxy } from './tls-proxy.mjs';

const unavailable = proxyUnavailable();
let server;
let browser;

before(async () => {
  if (unavailable) return;
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  stopServer(server);
});

const setups = [
  { name: "nginx's default proxy settings", forwardHeaders: false },
  { name: "the documented nginx site", forwardHeaders: true },
];

// A browser context at https://localhost:PORT through nginx set up as `forwardHeaders` says;
// both are closed after `use`.
async function throughNginx(forwardHeaders, use) {
  const proxy = await startTLSProxy(server.port, { forwardHeaders });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    await use(await context.newPage(), proxy.base, context);
  } finally {
    await context.close();
    await stopTLSProxy(proxy);
  }
}

// The Strict-Transport-Security the site sends with every answer.
const hsts = 'max-age=31536000';

const sessionCookies = async (context, base) => (await context.cookies(base)).filter(({ name }) => name === 'session');

describe('the web bank through nginx with TLS', () => {
  for (const { name, forwardHeaders } of setups) {
    test(`${name}: register, log in, see the dashboard, log out`, { skip: unavailable }, () =>
      throughNginx(forwardHeaders, async (page, base, context) => {
        const account = {
          fullName: 'Špela Kovač',
          username: `nginx${process.pid}${forwardHeaders ? 'b' : 'a'}`,
          email: 'spela.kovac@example.si',
          password: 'geslo-za-proksi',
        };
        await registerAccount(page, base, account);
        assert.equal((await page.locator('.alert-success').textContent()).trim(), messages.registered);

        await logInAt(page, base, account.username, account.password);
        const dashboard = new URL(page.url());
        // The site tells the browser to come by https alone from now on.
        const shown = await page.goto(dashboard.href);
        assert.equal(shown.headers()['strict-transport-security'], hsts);
        assert.equal(dashboard.origin, base);
        assert.equal(dashboard.pathname, '/dashboard');
        assert.equal(await page.locator('.user-info strong').textContent(), account.fullName);
        const [session] = await sessionCookies(context, base);
        assert.ok(session, 'the browser holds no session cookie');
        assert.equal(session.httpOnly, true);
        // Secure where nginx tells the server that the browser came over https.
        assert.equal(session.secure, forwardHeaders);

        await Promise.all([page.waitForURL(`${base}/`), page.click('a.logout-btn')]);
        assert.deepEqual(await sessionCookies(context, base), []);
        await page.goto(dashboard.href);
        assert.equal(new URL(page.url()).pathname, '/login');
      }),
    );

    test(`${name}: a login form on another site is refused`, { skip: unavailable }, async () => {
      // Another site: a page on 127.0.0.1 whose form posts to the bank's login.
      let target = '';
      const other = http.createServer((request, response) => {
        response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        response.end(
          `<!doctype html><title>x</title><form method="post" action="${target}/login">` +
            '<input name="username" value="bvrelnik"><input name="password" value="x"><button>Go</button></form>',
        );
      });
      await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
      try {
        await throughNginx(forwardHeaders, async (page, base) => {
          target = base;
          await page.goto(`http://127.0.0.1:${other.address().port}/`);
          const [answer] = await Promise.all([
            page.waitForResponse((response) => response.url() === `${base}/login`),
            page.click('button'),
          ]);
          assert.equal(answer.status(), 403);
          assert.equal((await answer.request().allHeaders())['sec-fetch-site'], 'cross-site');
          assert.equal(answer.headers()['strict-transport-security'], hsts);
          await page.waitForLoadState('load');
          assert.equal((await page.locator('.alert-error').textContent()).trim(), messages.crossSite);
          assert.equal(await page.locator('a[href="/"]').count(), 1);
        });
      } finally {
        await new Promise((resolve) => other.close(resolve));
      }
    });
  }
});
