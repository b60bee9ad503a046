// axe-core on every page and state: no serious or critical violation but colour contrast, which
// the fixed palette decides; the contrast count is printed per page. And a visible ring on
// whatever the keyboard reaches.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { launchBrowser, pageStates, startServer, stopServer } from './support.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  stopServer(server);
});

describe('accessibility (axe-core)', () => {
  for (const state of pageStates) {
    for (const width of [1280, 375]) {
      test(`${state.name} at ${width}px`, async (t) => {
        // The pages allow no scripts: the checker is let in for these runs only.
        const context = await browser.newContext({ bypassCSP: true, viewport: { width, height: 900 } });
        const page = await context.newPage();
        await state.open(page, server.base);
        assert.equal(await page.locator('.alert').count(), state.box ? 1 : 0);
        if (state.box) assert.equal((await page.locator(state.box).textContent()).trim(), state.message);
        if (state.name === 'dashboard') assert.equal(new URL(page.url()).pathname, '/dashboard');
        await page.addScriptTag({ content: axeSource });
        const { violations } = await page.evaluate(() =>
          window.axe.run(document, { resultTypes: ['violations'] }),
        );
        await context.close();

        const contrast = violations.find(({ id }) => id === 'color-contrast');
        t.diagnostic(`colour-contrast on ${state.name} at ${width}px: ${contrast ? contrast.nodes.length : 0} element(s)`);
        const serious = violations
          .filter(({ id, impact }) => id !== 'color-contrast' && (impact === 'serious' || impact === 'critical'))
          .map(({ id, impact, nodes }) => `${id} (${impact}): ${nodes.map(({ target }) => target.join(' ')).join(', ')}`);
        assert.deepEqual(serious, []);
        const minor = violations.filter(({ impact }) => impact !== 'serious' && impact !== 'critical');
        for (const { id, impact, nodes } of minor) t.diagnostic(`${id} (${impact}): ${nodes.length} element(s)`);
      });
    }
  }

  test('every control the keyboard reaches shows a focus ring', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    for (const state of pageStates.filter(({ name }) => ['home', 'register', 'login'].includes(name))) {
      await state.open(page, server.base);
      const seen = new Set();
      for (let step = 0; step < 40; ++step) {
        await page.keyboard.press('Tab');
        const focused = await page.evaluate(() => {
          const element = document.activeElement;
          if (!element || element === document.body) return null;
          const style = getComputedStyle(element);
          return {
            what: `${element.tagName.toLowerCase()} ${element.getAttribute('name') ?? element.textContent.trim()}`,
            outline: `${style.outlineStyle} ${style.outlineWidth}`,
          };
        });
        if (!focused || seen.has(focused.what)) break;
        seen.add(focused.what);
        assert.match(focused.outline, /^solid [3-9]px$/, `${state.name}: ${focused.what}`);
      }
      assert.ok(seen.size >= 3, `${state.name}: the keyboard reached ${[...seen]}`);
    }
    await context.close();
  });
});
