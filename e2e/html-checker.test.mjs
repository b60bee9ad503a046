// The Nu HTML Checker on saved copies of every page and state, the stylesheet and the pages'
// icon: no message at all, neither error nor warning nor note.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { logInWithoutBrowser, startServer, stopServer } from './support.mjs';

const checker = path.join(path.dirname(createRequire(import.meta.url).resolve('vnu-jar/package.json')), 'build/dist/vnu.jar');
const java = process.env.JAVA || 'java';

let server;
let folder;

before(async () => {
  server = await startServer();
  folder = mkdtempSync(path.join(os.tmpdir(), 'lumara-pages-'));
});

after(() => {
  stopServer(server);
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const form = (fields) => ({
  method: 'POST',
  headers: { 'content-type': 'application/x-www-form-urlencoded' },
  body: new URLSearchParams(fields).toString(),
});

// Saves what the server answers to `target` as `name`; the answer must have `status` and hold `shows`.
async function save(name, target, init = {}, shows = '</html>', status = 200) {
  const answer = await fetch(new URL(target, server.base), { redirect: 'manual', ...init });
  assert.equal(answer.status, status, `${name}: ${target}`);
  const text = await answer.text();
  assert.ok(text.includes(shows), `${name} shows no ${shows}`);
  const file = path.join(folder, name);
  writeFileSync(file, text);
  return file;
}

// Runs the checker on the files and returns its messages as "file: type/subType: message" lines.
function check(options, files) {
  const run = spawnSync(java, ['-jar', checker, '--format', 'json', '--stdout', '--exit-zero-always', ...options, ...files], {
    encoding: 'utf8',
    maxBuffer: 16 * 1024 * 1024,
  });
  assert.equal(run.error, undefined, `cannot run ${java}: ${run.error}`);
  assert.equal(run.status, 0, run.stderr);
  const { messages } = JSON.parse(run.stdout);
  return messages.map(
    ({ url, type, subType, message, lastLine }) =>
      `${path.basename(url ?? '')}:${lastLine ?? ''}: ${type}${subType ? `/${subType}` : ''}: ${message}`,
  );
}

describe('the Nu HTML Checker', () => {
  test('finds nothing to say about the four pages in every state, nor about the cross-site refusal', async () => {
    const { cookie, dashboard } = await logInWithoutBrowser(server.base);
    const pages = [
      await save('home.html', '/'),
      await save('register.html', '/register'),
      await save('register-error.html', '/register', form({ fullName: '', username: 'x', email: 'x@example.si', password: 'x' }), 'alert-error'),
      await save('login.html', '/login'),
      await save('login-registered.html', '/login?registered=1', {}, 'alert-success'),
      await save('login-error.html', '/login', form({ username: 'bvrelnik', password: 'not-the-password' }), 'alert-error'),
      await save('dashboard.html', dashboard, { headers: { cookie } }, 'account-card'),
      await save(
        'cross-site-refused.html',
        '/login',
        { ...form({ username: 'bvrelnik', password: 'x' }), headers: { ...form({}).headers, origin: 'https://evil.example' } },
        'alert-error',
        403,
      ),
    ];
    assert.deepEqual(check(['--html'], pages), []);
  });

  test('finds nothing to say about the stylesheet', async () => {
    assert.deepEqual(check(['--css'], [await save('style.css', '/static/style.css', {}, '.form-group input:focus-visible')]), []);
  });

  test("finds nothing to say about the pages' icon", async () => {
    const home = await (await fetch(new URL('/', server.base))).text();
    const href = home.match(/<link rel="icon" type="image\/svg\+xml" href="data:image\/svg\+xml,([^"]*)">/)?.[1];
    assert.ok(href, 'the home page names no SVG icon');
    const file = path.join(folder, 'icon.svg');
    writeFileSync(file, decodeURIComponent(href));
    assert.deepEqual(check(['--svg'], [file]), []);
  });
});
