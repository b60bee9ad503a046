// What the browser tests share: the built lumara on a free loopback port, the system's chromium,
// a logged-in cookie fetched without a browser, and the pages and states every check visits.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { accessSync, constants } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const binary = process.env.LUMARA_BINARY || path.resolve(here, '../build/lumara');
export const artifacts = process.env.ARTIFACTS || path.resolve(here, '../build/e2e-artifacts');
export const browserPath = process.env.CHROMIUM || onPath('chromium') || '/usr/bin/chromium';
export const demoPassword = 'e2e-demo-geslo';

// Offline and quiet: no GPU, no QUIC, no first-run pages, no background fetches of any kind.
export const browserArgs = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const messages = {
  registered: 'Registracija je bila uspešna! Sedaj se lahko prijavite.',
  wrongLogin: 'Napačno uporabniško ime ali geslo!',
  emptyField: 'Vsa polja so obvezna!',
};

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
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

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts lumara on a free port and waits until it accepts connections; tries another port if
// the chosen one was taken meanwhile. Stop it with stopServer (by its PID).
export async function startServer() {
  for (let attempt = 0; attempt < 5; ++attempt) {
    const port = await freePort();
    const child = spawn(binary, ['--port', String(port), '--rate-limit', '1000000'], {
      env: { ...process.env, DEMO_PASSWORD_1: demoPassword, DEMO_PASSWORD_2: demoPassword },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    let exited = false;
    child.once('exit', () => (exited = true));
    child.once('error', () => (exited = true));
    for (const deadline = Date.now() + 10_000; Date.now() < deadline && !exited; await sleep(20)) {
      if (await canConnect(port)) return { child, port, base: `http://127.0.0.1:${port}`, output: () => output };
    }
    if (!exited) process.kill(child.pid, 'SIGKILL');
  }
  throw new Error(`${binary} did not start listening`);
}

export function stopServer(server) {
  if (server && server.child.exitCode === null && server.child.signalCode === null) {
    process.kill(server.child.pid, 'SIGKILL');
  }
}

export function launchBrowser() {
  return chromium.launch({ executablePath: browserPath, headless: true, args: browserArgs });
}

// Logs in as a demo account over plain HTTP and returns the session cookie ("session=...") and
// the dashboard's address.
export async function logInWithoutBrowser(base, username = 'bvrelnik', password = demoPassword) {
  const answer = await fetch(`${base}/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ username, password }).toString(),
    redirect: 'manual',
  });
  const location = answer.headers.get('location');
  const cookie = (answer.headers.getSetCookie?.() ?? [answer.headers.get('set-cookie')])
    .map((line) => line.split(';')[0])
    .find((pair) => pair.startsWith('session='));
  if (answer.status !== 303 || !cookie || !location) throw new Error(`login as ${username} failed: ${answer.status}`);
  return { cookie, dashboard: new URL(location, base).href };
}

// Every page in every state it can show: with no message, with the error box, with the success
// box, and the dashboard logged in. `open(page, base)` brings a browser page there; `box` is the
// message box it shows, if any.
export const pageStates = [
  { name: 'home', box: null, open: (page, base) => page.goto(`${base}/`) },
  { name: 'register', box: null, open: (page, base) => page.goto(`${base}/register`) },
  {
    name: 'register-error',
    box: '.alert-error',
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
    open: async (page, base) => {
      await page.goto(`${base}/login`);
      await fillAndSubmit(page, { username: 'bvrelnik', password: 'not-the-password' });
    },
  },
  { name: 'login-registered', box: '.alert-success', open: (page, base) => page.goto(`${base}/login?registered=1`) },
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
