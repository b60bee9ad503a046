// The built lumara on a free loopback port, for the browser tests and the page audit: start it,
// stop it by its PID, log in to it without a browser.
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const binary = process.env.LUMARA_BINARY || path.resolve(here, '../build/lumara');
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

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function canConnect(port) {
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
