// What the browser tests share: the system's chromium, the pages and states every check visits,
// and a recording proxy; the server itself comes from server.mjs.
import http from 'node:http';
import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { browserArgs, logInWithoutBrowser } from './server.mjs';

export { browserArgs, demoPassword, logInWithoutBrowser, sleep, startServer, stopServer } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifacts = process.env.ARTIFACTS || path.resolve(here, '../build/e2e-artifacts');
export const browserPath = process.env.CHROMIUM || findProgram('chromium') || '/usr/bin/chromium';


export const messages = {
  registered: 'Registracija je bila uspešna! Sedaj se lahko prijavite.',
  wrongLogin: 'Napačno uporabniško ime ali geslo!',
  emptyField: 'Vsa polja so obvezna!',
  crossSite: 'Obrazec je bil poslan z druge strani, zato ga nismo sprejeli.',
};

// The full path of the program `name` on PATH or in `extraDirs`; undefined when absent.
export function findProgram(name, extraDirs = []) {
  for (const dir of [...(process.env.PATH || '').split(path.delimiter), ...extraDirs]) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  return undefined;
}

export function launchBrowser() {
  return chromium.launch({ executablePath: browserPath, headless: true, args: browserArgs });
}

// Every page in every state it can show: with no message, with the error box, with the success
// box, and the dashboard logged in. `open(page, base)` brings a browser page there; `box` is the
// message box it shows, if any, and `message` the box's text.
export const pageStates = [
  { name: 'home', box: null, open: (page, base) => page.goto(`${base}/`) },
  { name: 'register', box: null, open: (page, base) => page.goto(`${base}/register`) },
  {
    name: 'register-error',
    box: '.alert-error',
    message: messages.emptyField,
    open: async (page, base) => {
      await page.goto(`${base}/register`);
      // The browser's own check would stop the empty required field: the server's answer is
      // what is looked at here.
      await page.$eval('form.auth-form', (form) => (form.noValidate = true));
      await fillAndSubmit(page, { username: 'prazno', email: 'prazno@example.si', password: 'geslo-123' });
    },
  },
  { name: 'login', box: null, open: (page, base) => page.goto(`${base}/login`) },
  {
    name: 'login-error',
    box: '.alert-error',
    message: messages.wrongLogin,
    open: async (page, base) => {
      await page.goto(`${base}/login`);
      await fillAndSubmit(page, { username: 'bvrelnik', password: 'not-the-password' });
    },
  },
  {
    name: 'login-registered',
    box: '.alert-success',
    message: messages.registered,
    open: (page, base) => page.goto(`${base}/login?registered=1`),
  },
  {
    // A login form on a page of no site (a data: URL has an opaque origin), posted by the
    // browser: the refusal's page.
    name: 'cross-site-refused',
    box: '.alert-error',
    message: messages.crossSite,
    open: async (page, base) => {
      const form = `<form method="POST" action="${base}/login"><input name="username" value="bvrelnik"><button>Prijava</button></form>`;
      await page.goto(`data:text/html;charset=utf-8,${encodeURIComponent(form)}`);
      const [answer] = await Promise.all([page.waitForNavigation(), page.click('button')]);
      if (answer.status() !== 403) throw new Error(`a cross-site login got ${answer.status()}, not 403`);
    },
  },
  {
    name: 'dashboard',
    box: null,
    open: async (page, base) => {
      const { cookie, dashboard } = await logInWithoutBrowser(base);
      const [name, value] = cookie.split('=');
      await page.context().addCookies([{ name, value, url: base }]);
      await page.goto(dashboard);
    },
  },
];

// Fills the page's form fields by name, ticks any required box, submits and waits for the
// answer's document.
export async function fillAndSubmit(page, fields) {
  for (const [name, value] of Object.entries(fields)) await page.fill(`form.auth-form input[name="${name}"]`, value);
  for (const box of await page.locator('form.auth-form input[type="checkbox"][required]').all()) await box.check();
  await Promise.all([page.waitForEvent('load'), page.click('form.auth-form button[type="submit"]')]);
}

// Registers `account` through the registration form at `base` and waits for the login page
// that a registration leads to.
export async function registerAccount(page, base, { fullName, username, email, password }) {
  await page.goto(`${base}/register`);
  await fillAndSubmit(page, { fullName, username, email, password });
  await page.waitForURL(/\/login\?registered=1$/);
}

// Logs in through the login form at `base` (opened first unless the page shows a login page).
export async function logInAt(page, base, username, password) {
  if (!page.url().includes('/login')) await page.goto(`${base}/login`);
  // The next load event is the answer's document, whether it is the dashboard or the login page.
  await fillAndSubmit(page, { username, password });
}

// A pass-through proxy in front of the server that notes every path the browser asks for,
// including the requests the browser makes on its own (such as an icon), which the browser
// driver does not report. Answers go back unchanged.
export async function startRecordingProxy(target) {
  const paths = [];
  const proxy = http.createServer((request, response) => {
    paths.push(request.url);
    const upstream = http.request(
      { host: '127.0.0.1', port: target.port, method: request.method, path: request.url, headers: request.headers },
      (answer) => {
        response.writeHead(answer.statusCode, answer.rawHeaders);
        answer.pipe(response);
      },
    );
    upstream.once('error', () => response.destroy());
    request.pipe(upstream);
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${proxy.address().port}`,
    paths,
    close: () => new Promise((resolve) => proxy.close(resolve)),
  };
}
