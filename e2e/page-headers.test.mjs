// What the pages let the browser do: the page headers' policy holds for every page as it is
// (no violation), the browser fetches nothing but the pages and the stylesheet (the icon is
// inline), and a logged-out browser does not show the dashboard again from its history.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  demoPassword,
  fillAndSubmit,
  launchBrowser,
  pageStates,
  sleep,
  startRecordingProxy,
  startServer,
  stopServer,
} from './support.mjs';

let server;
let proxy;
let browser;

before(async () => {
  server = await startServer();
  proxy = await startRecordingProxy(server);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await proxy?.close();
  stopServer(server);
});

// Opens every page state in a context that enforces the pages' policy, and returns what the
// page itself reported as refused.
async function visitEveryState(base) {
  const refused = [];
  const context = await browser.newContext();
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) =>
      console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`),
    );
  });
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy|CSP violation/.test(message.text())) {
      refused.push(`${new URL(page.url()).pathname}: ${message.text()}`);
    }
  });
  for (const state of pageStates) {
    await state.open(page, base);
    assert.equal(await page.locator('.alert').count(), state.box ? 1 : 0, state.name);
    await page.waitForLoadState('networkidle');
  }
  // Icon fetches come after the load; give a late one the chance to show.
  await sleep(300);
  await context.close();
  return refused;
}

describe('page headers and what the browser fetches', () => {
  test('no page breaks its own content security policy', async () => {
    assert.deepEqual(await visitEveryState(server.base), []);
  });

  test('the browser asks for nothing but the pages and the stylesheet', async () => {
    proxy.paths.length = 0;
    await visitEveryState(proxy.base);
    const asked = new Set(proxy.paths.map((target) => new URL(target, proxy.base).pathname));
    assert.ok(asked.has('/static/style.css'));
    assert.deepEqual(
      [...asked].filter((pathname) => !['/', '/register', '/login', '/dashboard', '/static/style.css'].includes(pathname)),
      [],
    );
  });

  test("after logging out, Back does not show the dashboard's data", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${server.base}/login`);
    await fillAndSubmit(page, { username: 'azalovic', password: demoPassword });
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    const holder = ['Ana Zalovič', 'ana.zalovic@'];
    for (const text of holder) assert.ok((await page.content()).includes(text), text);

    // A dashboard the browser may keep cannot be kept from its history.
    const answer = await page.request.get(page.url());
    assert.match(answer.headers()['cache-control'] ?? '', /\bno-store\b/);

    await Promise.all([page.waitForURL(`${server.base}/`), page.click('a.logout-btn')]);
    await page.goBack();
    await page.waitForLoadState('load');
    const shown = await page.content();
    await context.close();
    for (const text of holder) assert.ok(!shown.includes(text), `still shows ${text}`);
  });
});
