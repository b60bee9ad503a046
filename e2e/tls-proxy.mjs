// Debian's nginx as a TLS-terminating reverse proxy in front of the server, for the browser
// tests: a self-signed certificate for localhost made with openssl, the documented nginx site
// (docs/nginx-site.conf) made to run on a free port, nginx as one process in the foreground,
// every file it writes in a folder of its own, stopped by its PID.
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { canConnect, freePort, sleep } from './server.mjs';
import { findProgram } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const siteFile = path.resolve(here, '../docs/nginx-site.conf');
const siteUpstream = 'http://127.0.0.1:8080;';

// The full path of a program on PATH or in /usr/sbin or /sbin (where nginx lives); undefined
// when absent.
function findTool(name) {
  return findProgram(name, ['/usr/sbin', '/sbin']);
}

// Why the proxy tests cannot run here, or undefined when they can.
export function proxyUnavailable() {
  const missing = ['nginx', 'openssl'].filter((name) => !findTool(name));
  return missing.length ? `not installed: ${missing.join(', ')} (scripts/install-deps.sh test installs them)` : undefined;
}

// The site made to run here: listening on 127.0.0.1:port alone (its IPv6 listen left out), with
// this folder's certificate and key, passing to 127.0.0.1:upstreamPort; without its
// proxy_set_header lines when nginx is to send its defaults. Other directives stay as written.
function siteForTest(text, { port, upstreamPort, dir, forwardHeaders }) {
  const found = { listen: 0, certificate: 0, key: 0, upstream: 0 };
  const lines = [];
  for (const line of text.split('\n')) {
    const directive = line.trimStart();
    const indent = line.slice(0, line.length - directive.length);
    if (directive.startsWith('#')) continue;
    if (directive.startsWith('listen ')) {
      if (directive.includes('[::]')) continue;
      lines.push(`${indent}listen 127.0.0.1:${port} ssl;`);
      found.listen += 1;
    } else if (directive.startsWith('ssl_certificate ')) {
      lines.push(`${indent}ssl_certificate ${path.join(dir, 'cert.pem')};`);
      found.certificate += 1;
    } else if (directive.startsWith('ssl_certificate_key ')) {
      lines.push(`${indent}ssl_certificate_key ${path.join(dir, 'key.pem')};`);
      found.key += 1;
    } else if (directive.startsWith('proxy_pass ')) {
      if (!line.includes(siteUpstream)) throw new Error(`the site passes to another address: ${line}`);
      lines.push(line.replace(siteUpstream, `http://127.0.0.1:${upstreamPort};`));
      found.upstream += 1;
    } else if (directive.startsWith('proxy_set_header ') && !forwardHeaders) {
      continue;
    } else {
      lines.push(line);
    }
  }
  if (Object.values(found).some((count) => count !== 1)) {
    throw new Error(`the site needs one IPv4 listen, ssl_certificate, ssl_certificate_key and proxy_pass ${siteUpstream}`);
  }
  return lines.join('\n');
}

const mainConfiguration = (dir) => `daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path ${dir}/client_body;
    proxy_temp_path ${dir}/proxy;
    fastcgi_temp_path ${dir}/fastcgi;
    uwsgi_temp_path ${dir}/uwsgi;
    scgi_temp_path ${dir}/scgi;
    include ${dir}/site.conf;
}
`;

const readLog = (dir) => readFile(path.join(dir, 'error.log'), 'utf8').catch(() => '');

// Starts nginx at https://localhost:PORT in front of 127.0.0.1:upstreamPort, with the site's
// proxy_set_header lines (forwardHeaders) or without them (nginx's defaults). Stop it with
// stopTLSProxy.
export async function startTLSProxy(upstreamPort, { forwardHeaders }) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'lumara-nginx-'));
  try {
    await promisify(execFile)(findTool('openssl'), [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-noenc',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '2',
      '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    ]);
    await writeFile(path.join(dir, 'nginx.conf'), mainConfiguration(dir));
    const text = await readFile(siteFile, 'utf8');
    // The port may be taken between choosing it and nginx binding it: then another one.
    for (let attempt = 0; attempt < 5; ++attempt) {
      const port = await freePort();
      const site = siteForTest(text, { port, upstreamPort, dir, forwardHeaders });
      await writeFile(path.join(dir, 'site.conf'), site);
      await rm(path.join(dir, 'error.log'), { force: true });
      const child = spawn(findTool('nginx'), ['-p', dir, '-e', path.join(dir, 'error.log'), '-c', path.join(dir, 'nginx.conf')], {
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      let output = '';
      child.stderr.on('data', (chunk) => (output += chunk));
      let exited = false;
      child.once('exit', () => (exited = true));
      child.once('error', () => (exited = true));
      for (const deadline = Date.now() + 10_000; Date.now() < deadline && !exited; await sleep(20)) {
        if (await canConnect(port)) return { child, dir, port, site, base: `https://localhost:${port}` };
      }
      if (!exited) process.kill(child.pid, 'SIGKILL');
      const log = await readLog(dir);
      if (!log.includes('Address already in use')) throw new Error(`nginx did not start:\n${log}${output}\nsite:\n${site}`);
    }
    throw new Error(`nginx found no free port:\n${await readLog(dir)}`);
  } catch (error) {
    await rm(dir, { recursive: true, force: true });
    throw error;
  }
}

export async function stopTLSProxy(proxy) {
  if (!proxy) return;
  if (proxy.child.exitCode === null && proxy.child.signalCode === null) {
    const ended = new Promise((resolve) => proxy.child.once('exit', resolve));
    process.kill(proxy.child.pid, 'SIGKILL');
    await ended;
  }
  await rm(proxy.dir, { recursive: true, force: true });
}
