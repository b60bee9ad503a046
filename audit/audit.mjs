// Lighthouse on the four pages (the dashboard logged in), in the system's chromium, offline:
// prints the performance, accessibility, best-practices and SEO scores of each page and keeps
// the full reports in $REPORTS (build/audit by default).
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as chromeLauncher from 'chrome-launcher';
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';
import { browserArgs, logInWithoutBrowser, startServer, stopServer } from '../e2e/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const reports = process.env.REPORTS || path.resolve(here, '../build/audit');
const chromePath = process.env.CHROME_PATH || '/usr/bin/chromium';
const categories = ['performance', 'accessibility', 'best-practices', 'seo'];

const chromeFlags = [
  '--headless=new',
  ...browserArgs,
  '--disable-extensions',
  // Chromium's sandbox does not start as root.
  ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
];

mkdirSync(reports, { recursive: true });
const server = await startServer();
let chrome;
try {
  const { cookie, dashboard } = await logInWithoutBrowser(server.base);
  const pages = [
    { name: 'home', url: `${server.base}/` },
    { name: 'register', url: `${server.base}/register` },
    { name: 'login', url: `${server.base}/login` },
    { name: 'dashboard', url: dashboard, headers: { Cookie: cookie } },
  ];
  chrome = await chromeLauncher.launch({ chromePath, chromeFlags });
  const rows = [];
  for (const page of pages) {
    const result = await lighthouse(
      page.url,
      { port: chrome.port, output: 'json', logLevel: 'error', onlyCategories: categories, extraHeaders: page.headers },
      desktopConfig,
    );
    writeFileSync(path.join(reports, `${page.name}.json`), result.report);
    const { lhr } = result;
    if (lhr.runtimeError) throw new Error(`${page.name}: ${lhr.runtimeError.message}`);
    if (new URL(lhr.finalDisplayedUrl).pathname !== new URL(page.url).pathname) {
      throw new Error(`${page.name}: ended on ${lhr.finalDisplayedUrl}`);
    }
    rows.push([page.name, ...categories.map((id) => lhr.categories[id].score?.toFixed(2) ?? 'n/a')]);
    // The audits that cost points: weighted in a category's score and not passed.
    const failing = categories
      .flatMap((id) => lhr.categories[id].auditRefs)
      .filter(({ id, weight }) => weight > 0 && lhr.audits[id].score !== null && lhr.audits[id].score < 1)
      .map(({ id }) => id);
    if (failing.length) rows.at(-1).push(failing.join(', '));
  }
  const header = ['page', ...categories, 'audits that cost points'];
  console.log(header.join(' | '));
  for (const row of rows) console.log(row.join(' | '));
  console.log(`\nfull reports: ${reports}`);
} finally {
  await chrome?.kill();
  stopServer(server);
}
