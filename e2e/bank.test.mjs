// The web bank in a real browser: the system's chromium, driven by playwright-core, against the
// built lumara executable on a free loopback port. Screenshots of every page go to $ARTIFACTS.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  artifacts,
  launchBrowser,
  logInAt,
  messages,
  pageStates,
  registerAccount,
  startServer,
  stopServer,
} from './support.mjs';

let server;
let browser;
let base;
let counter = 0;

before(async () => {
  mkdirSync(path.join(artifacts, 'docs'), { recursive: true });
  server = await startServer();
  base = server.base;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  stopServer(server);
});

// A fresh browser context (no cookies) at the given width.
async function newPage(width = 1280) {
  const context = await browser.newContext({ viewport: { width, height: 900 } });
  return context.newPage();
}

function uniqueName(prefix) {
  counter += 1;
  return `${prefix}${process.pid}x${counter}`;
}

async function screenshot(page, name) {
  const width = page.viewportSize().width;
  await page.screenshot({ path: path.join(artifacts, `${name}-${width}.png`), fullPage: true });
}

const register = (page, account) => registerAccount(page, base, account);
const logIn = (page, username, password) => logInAt(page, base, username, password);

const infoValue = (page, label) =>
  page.locator('.info-item', { has: page.locator('strong', { hasText: label }) }).locator('span').textContent();

describe('the web bank in a browser', () => {
  test('register, log in, see the dashboard, log out', async () => {
    const page = await newPage();
    const account = {
      fullName: 'Mojca Novak',
      username: uniqueName('mojca'),
      email: 'mojca.novak@example.si',
      password: 'zelo-varno-geslo',
    };

    await page.goto(`${base}/`);
    assert.equal(await page.title(), 'Lumara - Varno spletno bančništvo');
    await screenshot(page, 'home');

    await page.goto(`${base}/register`);
    await screenshot(page, 'register');
    await register(page, account);
    assert.equal((await page.locator('.alert-success').textContent()).trim(), messages.registered);
    assert.equal(await page.locator('.alert-error').count(), 0);
    await screenshot(page, 'login-registered');

    await logIn(page, account.username, account.password);
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    assert.equal(new URL(page.url()).searchParams.get('user'), account.username);
    assert.equal(await page.title(), '🏦 Lumara - Dashboard');
    assert.equal(await page.locator('.user-info strong').textContent(), account.fullName);
    assert.equal(await infoValue(page, 'Polno ime:'), account.fullName);
    assert.equal(await infoValue(page, 'Uporabniško ime:'), account.username);
    assert.equal(await infoValue(page, 'E-mail:'), account.email);
    assert.match(await infoValue(page, 'Strankarski ID:'), /^LUM-\d+$/);
    assert.deepEqual(
      (await page.locator('.account-card h4').allTextContents()).map((t) => t.trim()),
      ['Glavni račun', 'Varčevalni račun'],
    );
    await screenshot(page, 'dashboard');
    const dashboardUrl = page.url();

    await Promise.all([page.waitForURL(`${base}/`), page.click('a.logout-btn')]);
    await page.goto(dashboardUrl);
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.context().close();
  });

  test('a failed login says so', async () => {
    const page = await newPage();
    await logIn(page, 'bvrelnik', 'not-the-password');
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal((await page.locator('.alert-error').textContent()).trim(), messages.wrongLogin);
    assert.equal(await page.locator('.alert-success').count(), 0);
    assert.equal(await page.inputValue('input[name="username"]'), '');  // nothing echoed
    await screenshot(page, 'login-error');
    await page.context().close();
  });

  test('a full name with markup shows as typed', async () => {
    const page = await newPage();
    const fullName = '<b>Ana & "Bor"</b> <script>window.injected=1</script>';
    const username = uniqueName('markup');
    await register(page, { fullName, username, email: 'markup@example.si', password: 'geslo-za-test' });
    await logIn(page, username, 'geslo-za-test');
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    assert.equal(await page.locator('.user-info strong').textContent(), fullName);
    assert.equal(await infoValue(page, 'Polno ime:'), fullName);
    assert.equal(await page.locator('.user-info strong b, .user-card b, script').count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await page.context().close();
  });

  test('a login with a non-ASCII username reaches its dashboard', async () => {
    const page = await newPage();
    const username = uniqueName('čebela&+ ');
    await register(page, { fullName: 'Čebela Medena', username, email: 'cebela@example.si', password: 'med-geslo' });
    await logIn(page, username, 'med-geslo');
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    assert.equal(await infoValue(page, 'Uporabniško ime:'), username);
    await page.context().close();
  });

  test('no page scrolls sideways at 375px', async () => {
    const page = await newPage(375);
    const overflow = async (name) => {
      await screenshot(page, name);
      const { scrollWidth, clientWidth } = await page.evaluate(() => ({
        scrollWidth: document.documentElement.scrollWidth,
        clientWidth: document.documentElement.clientWidth,
      }));
      assert.ok(scrollWidth <= clientWidth, `${name}: scrollWidth ${scrollWidth} > clientWidth ${clientWidth}`);
    };

    await page.goto(`${base}/`);
    await overflow('home');
    await page.goto(`${base}/register`);
    await overflow('register');
    const username = uniqueName('ozek');
    await register(page, { fullName: 'Ozek Zaslon', username, email: 'ozek@example.si', password: 'ozko-geslo' });
    await overflow('login-registered');
    await logIn(page, username, 'wrong');
    await overflow('login-error');
    await logIn(page, username, 'ozko-geslo');
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    await overflow('dashboard');
    await page.context().close();
  });

  test('the pages as a newcomer first sees them, at desktop and phone widths', async () => {
    // Viewport-sized pictures for the README: docs/<page>-<width>.png.
    const shown = ['home', 'register', 'login', 'dashboard'];
    for (const { width, height } of [{ width: 1280, height: 800 }, { width: 375, height: 740 }]) {
      const context = await browser.newContext({ viewport: { width, height } });
      const page = await context.newPage();
      for (const state of pageStates.filter(({ name }) => shown.includes(name))) {
        await state.open(page, base);
        assert.equal(await page.locator('.alert').count(), 0, state.name);
        await page.screenshot({ path: path.join(artifacts, 'docs', `${state.name}-${width}.png`) });
      }
      await context.close();
    }
  });
});
