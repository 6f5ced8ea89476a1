// Browser tests that every figure on every page can be trusted, on three
// stores of their own: an empty store, the demonstration data and a home
// folder with Claude Code, Cursor and Continue logs read by the catch-up
// import. Every page in both themes shows no null / undefined / NaN, no
// internal English names and passes WCAG AA contrast (worked out in the
// page from the computed styles); 总览 and 账单中心 agree on the same
// figures; the empty store draws no alert and no conclusion; alerts can be
// marked handled; long tables sort and page; a stopped service is told by
// one banner. Screenshots of every page in both themes go to
// build/ui-screenshots/trust-*.png.

'use strict';

const { test, before, after, describe } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const s = require('./support');

const PAGES = ['overview', 'ledger', 'optimize', 'waste', 'alerts', 'accuracy', 'vendors', 'agent', 'settings', 'import', 'sources', 'connections'];

// Texts that are no number: what a null or a failed sum turns into.
const BROKEN = /\bnull\b|\bundefined\b|\bNaN\b|\[object Object\]|Infinity/;
// Internal English that has no place in the pages' Chinese text; names of
// products, models, files and paths sit in code, .mono, .cut and links.
const INTERNAL = /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b|\b(?:Agent|Usage|runway|manual|scheduled|HIGH|MEDIUM|LOW|Failed to fetch|TypeError)\b|周报/;

// What the page shows as text, outside the places that hold names, and the
// visible text nodes that miss AA contrast against what is behind them.
function inspectPage() {
  const NAMES = 'code, pre, .mono, .cut, .path, a[href^="http"], input, textarea, select, script, style, .sr-only, [data-role=detail-name]';
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, below) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
  };
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let colour = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i--) colour = over(layers[i], colour);
    return colour;
  };
  const luminance = ([r, g, b]) => {
    const f = (v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const words = [];
  const lowContrast = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const el = node.parentElement;
    if (!text || !el || el.closest('script, style, .sr-only, dialog:not([open]), [hidden]')) continue;
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    if (!el.closest(NAMES)) words.push(text);
    if (el.closest(':disabled, [aria-disabled=true]')) continue;
    const style = getComputedStyle(el);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const bg = background(el);
    const fg = over(parse(style.color), bg);
    const r = ratio(fg, bg);
    if (r < (large ? 3 : 4.5)) lowContrast.push(`${r.toFixed(2)}:1 ${style.color} on rgb(${bg.slice(0, 3).map(Math.round)}) «${text.slice(0, 40)}»`);
  }
  // Chart texts are drawn in the colour the chart was given.
  for (const canvas of document.querySelectorAll('canvas[data-text-colour]')) {
    const bg = background(canvas);
    const probe = document.createElement('span');
    probe.style.color = canvas.dataset.textColour;
    document.body.append(probe);
    const r = ratio(over(parse(getComputedStyle(probe).color), bg), bg);
    probe.remove();
    if (r < 4.5) lowContrast.push(`chart text ${r.toFixed(2)}:1`);
  }
  return { text: document.body.innerText, words: words.join('\n'), lowContrast };
}

// One store with its service and browser, opened on every page in both
// themes by the sweep.
function storeSuite(name, prepare, checks) {
  describe(`${name} store`, () => {
    const ctx = {};
    before(async () => {
      ctx.dataDir = s.tempDir(`abacor-ui-trust-${name}-`);
      ctx.browserDir = s.tempDir(`abacor-ui-trust-${name}-browser-`);
      const env = await prepare.home(ctx.dataDir);
      ctx.service = await s.startService(ctx.dataDir, env);
      ctx.get = (p) => s.apiRequest(ctx.service.url, 'GET', p);
      await prepare.store(ctx);
      ctx.context = await s.launchBrowser(ctx.browserDir, { timezoneId: 'Asia/Shanghai' });
      ctx.page = ctx.context.pages()[0] || (await ctx.context.newPage());
      ctx.assertCleanConsole = s.watchConsole(ctx.page);
      ctx.open = async (pageName) => {
        await ctx.page.goto('about:blank');
        await ctx.page.goto(`${ctx.service.url}/#/${pageName}`);
        await s.settlePage(ctx.page);
      };
    });
    after(() => s.shutDown({ context: ctx.context, service: ctx.service, dirs: [ctx.dataDir, ctx.browserDir] }));

    test('every page in both themes: whole figures, Chinese words, AA contrast', async () => {
      const problems = [];
      // Light at 1440×900, dark at 900 px wide: the page never scrolls sideways
      // (wide tables scroll in their own box).
      for (const [scheme, width] of [['light', 1440], ['dark', 900]]) {
        await ctx.page.emulateMedia({ colorScheme: scheme });
        await ctx.page.setViewportSize({ width, height: 900 });
        for (const pageName of PAGES) {
          await ctx.open(pageName);
          const where = `${name} · ${pageName} · ${scheme}`;
          const theme = await ctx.page.evaluate(() => document.documentElement.dataset.theme);
          if (theme !== scheme) problems.push(`${where}: theme ${theme}, not the system's`);
          const seen = await ctx.page.evaluate(inspectPage);
          const broken = seen.text.match(BROKEN);
          if (broken) problems.push(`${where}: «${seen.text.slice(Math.max(0, broken.index - 30), broken.index + 30)}»`);
          const internal = seen.words.match(INTERNAL);
          if (internal) problems.push(`${where}: «${seen.words.slice(Math.max(0, internal.index - 30), internal.index + 40)}»`);
          for (const low of new Set(seen.lowContrast)) problems.push(`${where}: ${low}`);
          const overflow = await ctx.page.evaluate(() => document.scrollingElement.scrollWidth - window.innerWidth);
          if (overflow > 1) problems.push(`${where}: ${overflow} px wider than the window`);
          await s.screenshotPage(ctx.page, `trust-${name}-${pageName}-${scheme}`);
        }
      }
      await ctx.page.emulateMedia({ colorScheme: 'light' });
      await ctx.page.setViewportSize({ width: 1440, height: 900 });
      assert.deepEqual(problems, []);
      ctx.assertCleanConsole();
    });

    checks(ctx);
  });
}

const plainHome = { home: async () => ({}) };

// The figures 总览 and 账单中心 both show, read from the pages.
async function sharedFigures(ctx, pageName) {
  await ctx.open(pageName);
  const root = ctx.page.locator(pageName === 'overview' ? '[data-kpi=cost]' : '[data-track=log]');
  return {
    bill: (await root.locator('[data-role=bill-estimate]').first().innerText()).trim(),
    log: (await root.locator('[data-role=log-estimate]').first().innerText()).trim(),
    unpriced: (await root.locator('[data-role=unconfigured]').count()) ? (await root.locator('[data-role=unconfigured]').innerText()).match(/^\d+/)[0] : '0',
  };
}

async function choosePeriod(ctx, key) {
  if (!ctx.page.url().startsWith(ctx.service.url)) await ctx.open('overview');
  return ctx.page.evaluate((k) => {
    const value = JSON.stringify({ key: k });
    localStorage.setItem('abacor.period', value);
    document.cookie = `abacor.period=${encodeURIComponent(value)}; path=/`;
  }, key);
}

async function assertSameFigures(ctx) {
  for (const key of ['month', 'all']) {
    await choosePeriod(ctx, key);
    const overview = await sharedFigures(ctx, 'overview');
    const ledger = await sharedFigures(ctx, 'ledger');
    assert.deepEqual(overview, ledger, `总览 and 账单中心 for ${key}`);
  }
  // One budget total: 账单中心's headline, its runway and 总览's daily pace.
  await ctx.open('ledger');
  const budget = Number(await ctx.page.getAttribute('[data-track=log] [data-role=budget-cny]', 'data-value'));
  assert.ok(budget > 0);
  assert.match(await ctx.page.innerText('[data-track=log] [data-role=budget]'), /预算合计（全部厂商月度预算）/);
  if (await ctx.page.locator('[data-topic=runway]').count()) {
    assert.match(await ctx.page.innerText('[data-topic=runway] .topic-detail'), new RegExp(`总预算 ¥${Math.round(budget)}）`));
  }
  await ctx.open('overview');
  const now = new Date();
  const days = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + 1, 0)).getUTCDate();
  const daily = (Math.round((budget / days) * 100) / 100).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  assert.match(await ctx.page.innerText('[data-role=cost-total]'), new RegExp(`预算日均 ¥${daily}（全部厂商月度预算合计 ÷ 当月天数）`));

  // 厂商与模型 names the same log estimate for the same period.
  await ctx.open('vendors');
  const vendorsLog = (await ctx.page.locator('[data-role=vendors] [data-role=log-estimate]').innerText()).trim();
  assert.equal(vendorsLog, (await sharedFigures(ctx, 'overview')).log);
}

storeSuite('empty', { ...plainHome, store: async () => {} }, (ctx) => {
  test('an empty store draws no alert, no score and no conclusion', async () => {
    await ctx.open('alerts');
    await ctx.page.click('[data-role=check]');
    await ctx.page.waitForSelector('[data-role=check-message].form-message-ok');
    await s.settlePage(ctx.page);
    assert.equal(await ctx.page.innerText('[data-role=recent-count]'), '0');
    assert.equal(await ctx.page.locator('[data-role=history] tbody tr').count(), 0);
    // Each rule says the least data it judges from and its threshold's unit.
    const rules = ctx.page.locator('[data-role=rule-table] tbody tr');
    assert.equal(await rules.count(), 6);
    for (let i = 0; i < 6; i++) {
      assert.match(await rules.nth(i).locator('[data-role=minimum]').innerText(), /才判断|只看/);
      assert.match(await rules.nth(i).locator('[data-role=unit]').innerText(), /^(%|天|个)$/);
    }

    await ctx.open('accuracy');
    assert.equal(await ctx.page.innerText('[data-role=overall]'), '—');
    assert.equal(await ctx.page.getAttribute('[data-role=overall-confidence]', 'data-value'), 'none');
    assert.deepEqual(await ctx.page.locator('[data-role=recommendations] li').allInnerTexts(), ['还没有用量事件，暂不评分：导入或扫描本机日志后再审计']);

    await ctx.open('vendors');
    assert.equal(await ctx.page.locator('[data-role=insight]').count(), 0);
    assert.equal(await ctx.page.locator('[data-role=no-insight]').count(), 1);

    await ctx.open('overview');
    assert.equal(await ctx.page.locator('[data-role=catch-up-notice]').isVisible(), false, 'no import notice without an import');
    ctx.assertCleanConsole();
  });
});

storeSuite(
  'demo',
  {
    ...plainHome,
    store: async (ctx) => {
      await s.apiRequest(ctx.service.url, 'POST', '/api/ingest/demo');
    },
  },
  (ctx) => {
    test('总览 and 账单中心 show the same figures for the same period', () => assertSameFigures(ctx));

    test('账单中心: a model row whose formula sums every tool says so, and its own figure stands beside it', async () => {
      await ctx.open('ledger');
      const rows = (await ctx.get('/api/ledger/summary')).models_top;
      const shown = ctx.page.locator('[data-role=models-top] tr.model-row');
      let spread = 0;
      for (let i = 0; i < (await shown.count()); i++) {
        const tr = shown.nth(i);
        const [model, source] = [await tr.getAttribute('data-model'), await tr.getAttribute('data-source')];
        const m = rows.find((r) => r.model === model && (r.source ?? '') === source);
        const grouped = (await tr.locator('[data-role=variants]').count()) > 0;
        const text = (await tr.locator('xpath=following-sibling::tr[1]').innerText()).trim();
        const line = grouped ? text.split('\n').find((l) => l.startsWith(`${model}：`)).slice(model.length + 1) : text;
        const results = [...line.matchAll(/= ¥([\d.]+)/g)];
        const total = Number(results[results.length - 1][1]);
        if (Math.abs(total - m.bill_cost_cny) < 0.005) continue;
        spread += 1;
        assert.ok(line.startsWith(`${m.display_name} 在全部工具的合计（本行只计 `), line);
      }
      assert.ok(spread > 0, 'the demonstration data has a model on several tools');
    });

    test('优化: the compression estimate is a share of the input that tool output becomes, and says so', async () => {
      await ctx.open('optimize');
      await ctx.page.waitForSelector('[data-kpi=before]');
      const summary = await ctx.get('/api/dashboard/summary');
      const analysis = await s.apiRequest(ctx.service.url, 'POST', '/api/optimize/analyze');
      // The whole store: what the rules reach is input, never the models' own output.
      assert.equal(analysis.total_before, summary.total_input);
      assert.match(await ctx.page.innerText('[data-kpi=before]'), /输入合计/);
      const note = await ctx.page.innerText('#estimate');
      assert.match(note, /作为输入回到模型/);
      assert.doesNotMatch(note, /上限/);
      assert.ok(analysis.savings_pct < 50, `a believable share of the input: ${analysis.savings_pct}%`);
    });

    test('with the service stopped one banner says so, the sidebar agrees and no panel repeats it', async () => {
      await ctx.open('overview');
      assert.match(await ctx.page.innerText('#service-status'), /服务正常/);
      assert.equal(await ctx.service.stop(), 0);
      await ctx.page.click('.nav a[data-page=ledger]');
      await ctx.page.waitForSelector('[data-role=offline-banner]:not([hidden])');
      await s.settlePage(ctx.page);
      assert.equal(await ctx.page.locator('[data-role=offline-banner]:visible').count(), 1);
      assert.match(await ctx.page.innerText('[data-role=offline-banner]'), /无法连接到衡筹服务/);
      assert.equal(await ctx.page.innerText('#service-status [data-role=status-text]'), '服务未连接');
      const body = await ctx.page.innerText('main');
      assert.equal(body.split('无法连接到衡筹服务').length - 1, 1, 'the error is told once');
      assert.equal(await ctx.page.locator('.state-error').count(), 0);
      assert.ok((await ctx.page.locator('[data-role=offline-state]').count()) > 0);
      await ctx.page.click('[data-role=offline-retry]');
      await ctx.page.waitForTimeout(300);
      assert.equal(await ctx.page.locator('[data-role=offline-banner]:visible').count(), 1, 'still down after a retry');
      await s.screenshotPage(ctx.page, 'trust-demo-offline-light');
      ctx.service.stop = async () => 0;
    });
  },
);

// 厂商与模型's model table searched down to the one model holding `part`.
async function searchModels(ctx, part) {
  await ctx.page.fill('[data-role=search]', part);
  await ctx.page.waitForFunction((p) => {
    const rows = document.querySelectorAll('[data-role=model-table] tbody tr');
    return rows.length === 1 && rows[0].querySelector('[data-role=open-model]').textContent.includes(p);
  }, part);
}

// An epoch-millisecond timestamp, as some tools' logs hold it.
const EPOCH_MS = String(Date.UTC(2026, 11, 20, 6, 30));

storeSuite(
  'home',
  {
    home: async (dir) => {
      s.writeToolHome(dir);
      return { ABACOR_DISABLE_AUTOSCAN: '' };
    },
    store: async (ctx) => {
      // 240 Claude Code calls, 55 Cursor lines and 22 Continue lines.
      let events = 0;
      for (let i = 0; i < 600 && events < 317; i++) {
        await new Promise((r) => setTimeout(r, 100));
        events = (await ctx.get('/api/dashboard/summary')).total_events;
      }
      assert.equal(events, 317);
      const sources = (await ctx.get('/api/dashboard/by-tool')).tools ?? (await ctx.get('/api/dashboard/by-tool'));
      assert.deepEqual(sources.map((t) => t.source).sort(), ['claude', 'continue', 'cursor']);
      const sql =
        `INSERT INTO events (source, timestamp, event_type, model, input_tokens, output_tokens, cache_hit, raw_json, session_id, project, data_origin) VALUES ('cursor', '${EPOCH_MS}', 'usage', 'epoch-model', 1000, 100, 0, '{}', 'e1', '', 'real');` +
        // A second spelling of a model Cursor already logs.
        `INSERT INTO events (source, timestamp, event_type, model, input_tokens, output_tokens, cache_hit, raw_json, session_id, project, data_origin) VALUES ('cursor', '${EPOCH_MS}', 'usage', 'openai/gpt-4o', 900000, 1000, 0, '{}', 'e2', '', 'real');` +
        `INSERT INTO model_connections (name, openai_base_url, model_id, last_tested_at) VALUES ('本地网关', 'http://127.0.0.1:9/v1', 'deepseek-chat', '2026-12-20T06:30:00.000000+00:00');`;
      execFileSync('sqlite3', ['-cmd', '.timeout 30000', path.join(ctx.dataDir, 'abacor.db'), sql]);
    },
  },
  (ctx) => {
    test('总览 and 账单中心 show the same figures for the same period', () => assertSameFigures(ctx));

    test('a firing is marked handled and not raised again while its condition holds', async () => {
      await ctx.open('alerts');
      const cacheRule = ctx.page.locator('[data-role=rule-table] tr[data-metric=cache_hit_rate]');
      await cacheRule.locator('[data-role=threshold]').fill('99');
      await cacheRule.locator('[data-role=save-threshold]').click();
      await ctx.page.waitForFunction(() => document.querySelector('[data-metric=cache_hit_rate] [data-role=threshold]')?.value === '99');
      await ctx.page.click('[data-role=check]');
      await ctx.page.waitForSelector('[data-role=history] tbody tr');
      await s.settlePage(ctx.page);
      const raised = (await ctx.get('/api/alerts/history')).history;
      assert.ok(raised.some((h) => h.metric === 'cache_hit_rate'));
      assert.equal(await ctx.page.innerText('[data-role=recent-count]'), String(raised.length));
      const row = ctx.page.locator('[data-role=history] tbody tr', { hasText: '缓存命中率过低' });
      assert.equal(await row.locator('[data-role=open-state]').innerText(), '未处理');
      await row.locator('[data-role=acknowledge]').click();
      await ctx.page.waitForSelector('[data-role=history] tbody tr [data-role=ack-state]');
      await s.settlePage(ctx.page);
      assert.equal(await ctx.page.innerText('[data-role=recent-count]'), String(raised.length - 1));
      assert.equal((await ctx.get('/api/alerts/history')).history.find((h) => h.metric === 'cache_hit_rate').acknowledged, 1);
      // The conditions still hold: a second check records nothing new.
      await ctx.page.click('[data-role=check]');
      await ctx.page.waitForSelector('[data-role=check-message].form-message-ok');
      await s.settlePage(ctx.page);
      assert.equal(await ctx.page.locator('[data-role=history] tbody tr').count(), raised.length);
      ctx.assertCleanConsole();
    });

    test('a long model table groups spellings, sorts by any column and pages; long names are cut with the full name on hover', async () => {
      await ctx.open('vendors');
      const table = ctx.page.locator('[data-role=model-table]');
      // One row per model as the price catalogue names it, spellings summed.
      const normalised = new Map((await ctx.get('/api/pricing/models')).models.map((m) => [m.model, m.normalised]));
      const groups = new Map();
      for (const m of (await ctx.get('/api/models?limit=200')).models) {
        const key = normalised.get(m.model) || m.model;
        const g = groups.get(key) || { names: [], tokens: 0 };
        g.names.push(m.model);
        g.tokens += m.total_tokens;
        groups.set(key, g);
      }
      const gpt = groups.get(normalised.get('gpt-4o'));
      assert.deepEqual([...gpt.names].sort(), ['gpt-4o', 'openai/gpt-4o']);
      const all = [...groups.values()];
      assert.ok(all.length > 20);
      assert.equal(await table.locator('tbody tr').count(), 20);
      assert.equal(await ctx.page.innerText('[data-role=models] [data-role=page-status]'), `共 ${all.length} 行 · 第 1 / ${Math.ceil(all.length / 20)} 页`);
      // Sorted by Token, most first, then fewest first, then the next page.
      const tokenHead = table.locator('thead th').nth(4).locator('[data-role=sort-column]');
      const shownTokens = () => table.locator('tbody tr td:nth-child(5) [data-value]').evaluateAll((els) => els.map((e) => Number(e.dataset.value)));
      await tokenHead.click();
      const byTokens = all.map((g) => g.tokens).sort((a, b) => b - a);
      assert.deepEqual(await shownTokens(), byTokens.slice(0, 20));
      await tokenHead.click();
      assert.deepEqual(await shownTokens(), [...byTokens].reverse().slice(0, 20));
      await ctx.page.click('[data-role=models] [data-role=page-next]');
      assert.deepEqual(await shownTokens(), [...byTokens].reverse().slice(20, 40));
      // By name.
      await table.locator('thead th').first().locator('[data-role=sort-column]').click();
      const names = await table.locator('tbody [data-role=open-model]').allInnerTexts();
      assert.deepEqual(names, [...names].sort((a, b) => b.localeCompare(a)));
      assert.equal(await table.getAttribute('data-role'), 'model-table');
      const gptRow = ctx.page.locator('[data-role=model-table] tbody tr', { has: ctx.page.locator('[data-role=variants]') });
      await searchModels(ctx, 'gpt-4o');
      assert.match(await gptRow.locator('[data-role=variants]').innerText(), /^2 种写法：(gpt-4o、openai\/gpt-4o|openai\/gpt-4o、gpt-4o)$/);
      assert.equal(Number(await gptRow.locator('td:nth-child(5) [data-value]').getAttribute('data-value')), gpt.tokens);

      // The 114-character name is cut to its column, the whole name on hover.
      await searchModels(ctx, 'very-long');
      const name = ctx.page.locator('[data-role=open-model]').first();
      assert.equal(await name.getAttribute('title'), s.LONG_MODEL);
      const fit = await name.evaluate((el) => ({ cut: el.scrollWidth > el.clientWidth, width: el.getBoundingClientRect().width }));
      assert.ok(fit.cut && fit.width < 400, JSON.stringify(fit));
    });

    test('真实配置: the price list and the bill prices sort by any column and page, a formula staying under its model', async () => {
      await ctx.open('settings');
      const prices = ctx.page.locator('[data-role=prices]');
      await prices.locator('tbody tr').first().waitFor();
      const pricing = (await ctx.get('/api/settings/pricing')).models;
      assert.ok(pricing.length > 20);
      const pager = ctx.page.locator('.price-list [data-role=pager]');
      assert.equal(await prices.locator('tbody tr').count(), 20);
      assert.equal(await pager.locator('[data-role=page-status]').innerText(), `共 ${pricing.length} 行 · 第 1 / ${Math.ceil(pricing.length / 20)} 页`);
      // By output price in CNY, dearest first, whatever the currency.
      const cny = (m) => (m.currency === 'USD' ? m.output_per_m * m.usd_to_cny : m.output_per_m);
      const byOutput = pricing.map(cny).sort((a, b) => b - a);
      await prices.locator('thead th').nth(4).locator('[data-role=sort-column]').click();
      const shown = () => prices.locator('tbody td[data-col=output]').evaluateAll((els) => els.map((e) => Number(e.dataset.value)));
      const near = (a, b) => a.length === b.length && a.every((x, i) => Math.abs(x - b[i]) < 1e-9);
      assert.ok(near(await shown(), byOutput.slice(0, 20)), JSON.stringify(await shown()));
      await pager.locator('[data-role=page-next]').click();
      assert.ok(near(await shown(), byOutput.slice(20, 40)));
      // A filter down to a few rows keeps the order and hides the pager.
      await ctx.page.fill('[data-role=price-filter]', 'claude');
      await ctx.page.waitForFunction(() => document.querySelectorAll('[data-role=prices] tbody tr').length < 20);
      assert.equal(await pager.isVisible(), false);
      const few = await shown();
      assert.deepEqual(few, [...few].sort((a, b) => b - a));

      const bill = ctx.page.locator('[data-role=bill-prices]');
      const models = (await ctx.get('/api/pricing/models')).models;
      assert.ok(models.length > 20);
      assert.equal(await bill.locator('tbody tr.model-row').count(), 20);
      await bill.locator('thead th').nth(2).locator('[data-role=sort-column]').click();
      const rows = await bill.locator('tbody tr').evaluateAll((trs) =>
        trs.map((tr) => ({ model: tr.dataset.model, formula: tr.classList.contains('formula-row') ? tr.innerText : null, bill: tr.querySelector('[data-col=bill] [data-value]')?.dataset.value })),
      );
      const byModel = new Map(models.map((m) => [m.model, m]));
      const dearest = [...models].sort((a, b) => b.bill_cost_cny - a.bill_cost_cny).slice(0, 20);
      assert.deepEqual(rows.filter((r) => r.model).map((r) => Number(r.bill)), dearest.map((m) => m.bill_cost_cny));
      for (let i = 0; i < rows.length; i += 2) {
        assert.equal(rows[i + 1].formula, byModel.get(rows[i].model).bill_formula, rows[i].model);
      }
    });

    test('账单中心: spellings of one model on one tool are one row, the spellings and each one\'s formula listed', async () => {
      await ctx.open('ledger');
      const api = (await ctx.get('/api/ledger/summary')).models_top.filter((m) => m.source === 'cursor' && ['gpt-4o', 'openai/gpt-4o'].includes(m.model));
      assert.equal(api.length, 2, 'both spellings are among the top rows');
      const row = ctx.page.locator('[data-role=models-top] tr.model-row', { has: ctx.page.locator('[data-role=variants]') });
      assert.equal(await row.count(), 1);
      assert.match(await row.locator('[data-role=variants]').innerText(), /^2 种写法：(gpt-4o、openai\/gpt-4o|openai\/gpt-4o、gpt-4o)$/);
      assert.equal(Number(await row.locator('.tokens').getAttribute('data-value')), api[0].total_tokens + api[1].total_tokens);
      assert.equal(Number(await row.locator('[data-role=bill]').getAttribute('data-value')), Math.round((api[0].bill_cost_cny + api[1].bill_cost_cny) * 100) / 100);
      const formula = await row.locator('xpath=following-sibling::tr[1]').innerText();
      for (const m of api) assert.ok(formula.includes(`${m.model}：`), formula);
      assert.equal(await ctx.page.locator('[data-role=models-top] tr.model-row').count(), (await ctx.get('/api/ledger/summary')).models_top.length - 1);
    });

    test('the 114-character model name is cut on 账单中心 and 浪费诊断 too, whole on hover', async () => {
      for (const pageName of ['ledger', 'waste']) {
        await ctx.open(pageName);
        const names = ctx.page.locator('.cut', { hasText: s.LONG_MODEL });
        assert.ok((await names.count()) > 0, pageName);
        for (const el of await names.all()) {
          assert.equal(await el.getAttribute('title'), s.LONG_MODEL);
          const width = await el.evaluate((e) => e.getBoundingClientRect().width);
          assert.ok(width < 400, `${pageName}: ${width}px`);
        }
      }
    });

    test('a model detail reads its first call as a local date, never as raw epoch milliseconds', async () => {
      await ctx.open('vendors');
      await searchModels(ctx, 'epoch-model');
      await ctx.page.click('[data-role=open-model]');
      await ctx.page.waitForSelector('[data-role=first-seen]');
      const first = await ctx.page.innerText('[data-role=first-seen]');
      assert.equal(first, '2026-12-20 14:30', 'UTC 06:30 read in Asia/Shanghai');
      assert.doesNotMatch(await ctx.page.innerText('[data-role=model-lifecycle]'), /\d{13}|−|-\d+ 天前/);
    });

    test('an answer that is no answer of the service (a proxy page in English) is told by its status in Chinese', async () => {
      await ctx.page.route('**/api/vendors/summary*', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<html><body>Bad Gateway</body></html>' }));
      await ctx.page.route('**/api/vendors/regional-comparison*', (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{"detail":"Not Found"}' }));
      await ctx.open('vendors');
      assert.equal(await ctx.page.innerText('[data-role=vendors] .error-text'), '请求失败（HTTP 502）');
      assert.equal(await ctx.page.innerText('[data-role=comparison] .error-text'), '接口不存在（HTTP 404）');
      await ctx.page.unrouteAll();
      ctx.assertCleanConsole([502, 404]);
    });

    test('API 连接 shows connection times in the zone of the reader, named', async () => {
      await ctx.open('connections');
      assert.match(await ctx.page.innerText('main'), /最近测试 2026-12-20 14:30 · 最近同步 —（UTC\+08:00）/);
    });

    test('准确度 layer tables keep one line per cell at 1280×720', async () => {
      await ctx.page.setViewportSize({ width: 1280, height: 720 });
      await ctx.open('accuracy');
      await ctx.page.click('[data-role=layer][data-layer=L4]');
      await ctx.page.waitForSelector('[data-role=layer-detail] .table');
      const tall = await ctx.page.evaluate(() =>
        [...document.querySelectorAll('[data-role=layer-detail] .table th, [data-role=layer-detail] .table td')]
          .filter((c) => c.getBoundingClientRect().height > parseFloat(getComputedStyle(c).lineHeight) * 2 + 20)
          .map((c) => c.innerText),
      );
      assert.deepEqual(tall, []);
      await ctx.page.setViewportSize({ width: 1440, height: 900 });
    });

    test('the theme switch overrides the system and is kept', async () => {
      await ctx.open('overview');
      assert.equal(await ctx.page.evaluate(() => document.documentElement.dataset.theme), 'light');
      await ctx.page.click('[data-role=theme-switch]');
      await s.settlePage(ctx.page);
      assert.equal(await ctx.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      await ctx.open('ledger');
      assert.equal(await ctx.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.deepEqual((await ctx.page.evaluate(inspectPage)).lowContrast, []);
      await ctx.page.click('[data-role=theme-switch]');
      assert.equal(await ctx.page.evaluate(() => document.documentElement.dataset.theme), 'light');
      ctx.assertCleanConsole();
    });
  },
);
