// Browser tests of the 准确度 page against its own service and store (the
// shared usage fixture, no demonstration data): the pyramid's layers with
// the API's scores, colours and the figures behind them; the checks between
// neighbours; the recommendations in order; one layer's detail and its
// re-audit that stores nothing; 重新审计 and the history over the chosen
// days; the L0 layer once a connection exists; the layout at 1024×700.

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support');

let dataDir;
let browserDir;
let service;
let context;
let page;
let assertCleanConsole;

const get = (p) => s.apiRequest(service.url, 'GET', p);
const shortest = (v) => (Number.isInteger(v) ? `${v}.0` : String(v));

async function settle() {
  await page.waitForSelector('.page h1');
  await page.waitForFunction(() => !document.querySelector('.state-loading, [aria-busy="true"]'), null, { timeout: 30000 });
}

async function open() {
  await page.goto('about:blank');
  await page.goto(`${service.url}/#/accuracy`);
  await settle();
}

async function screenshot(name) {
  fs.mkdirSync(s.SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(s.SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

const texts = (selector) => page.locator(selector).allInnerTexts();

before(async () => {
  dataDir = s.tempDir('abacor-ui-accuracy-data-');
  browserDir = s.tempDir('abacor-ui-accuracy-browser-');
  service = await s.startService(dataDir);
  const uploaded = await s.uploadFile(service.url, 'manual', 'usage.json', JSON.stringify(s.fixtureEvents()));
  assert.equal(uploaded.events_imported, s.fixtureEvents().length);
  context = await s.launchBrowser(browserDir);
  page = context.pages()[0] || (await context.newPage());
  assertCleanConsole = s.watchConsole(page);
});

after(() => s.shutDown({ context, service, dirs: [dataDir, browserDir] }));

test('准确度: the pyramid shows each layer as the API scores it, the checks between neighbours and the recommendations in order', async () => {
  await open();
  await page.click('.nav a[data-page=accuracy]');
  assert.equal(await page.getAttribute('.nav a[data-page=accuracy]', 'aria-current'), 'page');
  assert.equal(await page.title(), '准确度 · 衡筹 Abacor');
  // The data does not change between the page's audit and this one.
  const full = await get('/api/accuracy/pyramid/full');
  assert.deepEqual(await page.locator('[data-role=layer]').evaluateAll((els) => els.map((e) => e.dataset.layer)), ['L4', 'L3', 'L2', 'L1']);
  for (const layer of full.layers) {
    const row = page.locator(`[data-role=layer][data-layer=${layer.layer}]`);
    assert.equal(await row.locator('[data-role=score]').innerText(), shortest(layer.accuracy_pct), layer.layer);
    assert.equal(await row.locator('[data-role=confidence]').getAttribute('data-value'), layer.confidence, layer.layer);
    const tone = { high: 'tone-ok', medium: 'tone-warn', low: 'tone-bad' }[layer.confidence];
    assert.match(await row.getAttribute('class'), new RegExp(tone), layer.layer);
  }
  const byCode = Object.fromEntries(full.layers.map((l) => [l.layer, l]));
  assert.equal(await page.locator('[data-layer=L1] [data-role=basis]').innerText(), `Token 覆盖率 ${byCode.L1.metrics.coverage_pct.toFixed(1)}%`);
  assert.equal(await page.locator('[data-layer=L3] [data-role=basis]').innerText(), `模型匹配率 ${byCode.L3.metrics.model_match_rate_pct.toFixed(1)}%`);
  assert.equal(await page.locator('[data-layer=L2] [data-role=basis]').innerText(), `断档 ${byCode.L2.metrics.daily_gaps.length} 处 · 高 Token 会话 ${byCode.L2.metrics.anomaly_sessions.length} 个`);
  assert.equal(byCode.L4.metrics.reconciliation_status, 'no_baseline');
  assert.equal(await page.locator('[data-layer=L4] [data-role=basis]').innerText(), '对账状态：无对账基准');

  assert.equal(await page.getAttribute('[data-role=overall]', 'data-value'), String(full.overall_score));
  assert.equal(await page.getAttribute('[data-role=overall-confidence]', 'data-value'), full.overall_confidence);
  assert.equal(await page.locator('[data-role=layer-count]').innerText(), '4');

  const links = await page.locator('[data-role=cross-link]').evaluateAll((els) => els.map((e) => [e.dataset.key, e.dataset.status]));
  assert.deepEqual(links, ['L3_to_L4', 'L2_to_L3', 'L1_to_L2'].map((k) => [k, full.cross_layer[k].status]));
  for (const [key, entry] of Object.entries(full.cross_layer)) {
    assert.equal(await page.locator(`[data-role=cross] tr[data-key=${key}] [data-role=detail]`).innerText(), entry.detail);
  }
  // In the API's order and words, the registry named as the page names it.
  assert.deepEqual(await texts('[data-role=recommendations] li'), full.recommendations.map((r) => r.replace(/ ?price_registry ?/, '内置价格表')));
  assert.ok(full.recommendations.some((r) => r.startsWith('L3: 未注册模型 mystery-model-x')));
  await screenshot('accuracy');
  assertCleanConsole();
});

test('准确度: a layer opens its warnings and figures; auditing one layer alone stores nothing', async () => {
  await open();
  assert.match(await page.locator('[data-role=detail-box]').innerText(), /点击金字塔中的一层/);
  await page.click('[data-role=layer][data-layer=L3]');
  assert.equal(await page.getAttribute('[data-role=layer][data-layer=L3]', 'aria-expanded'), 'true');
  const l3 = await get('/api/accuracy/layer/L3');
  const detail = page.locator('[data-role=layer-detail][data-layer=L3]');
  assert.equal(await detail.locator('[data-role=detail-text]').innerText(), l3.detail);
  assert.deepEqual(await detail.locator('[data-role=warnings] li').allInnerTexts(), l3.warnings);
  assert.equal(await detail.locator('[data-role=metric-matched_models] tbody tr').count(), l3.metrics.matched_models.length);
  assert.match(await detail.locator('dd[data-metric=unmatched_models]').innerText(), /mystery-model-x/);
  assert.equal(await detail.locator('dd[data-metric=total_cost_cny]').innerText(), `¥${l3.metrics.total_cost_cny.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`);

  const before = (await get('/api/accuracy/history?days=1')).count;
  await detail.locator('[data-role=layer-refresh]').click();
  await page.waitForFunction(() => /已单独重新审计 L3/.test(document.querySelector('[data-role=layer-message]')?.textContent || ''));
  assert.equal((await get('/api/accuracy/history?days=1')).count, before, 'a single layer is no stored run');

  // The old event leaves a gap of data days, which L2 names.
  await page.click('[data-role=layer][data-layer=L2]');
  const l2 = page.locator('[data-role=layer-detail][data-layer=L2]');
  assert.match(await l2.locator('[data-role=warnings]').innerText(), /检测到 1 天数据断档/);
  assert.equal(await l2.locator('dd[data-metric=daily_gaps] li').count(), 1);
  await page.click('[data-role=layer][data-layer=L2]');
  assert.match(await page.locator('[data-role=detail-box]').innerText(), /点击金字塔中的一层/);
  assertCleanConsole();
});

test('准确度: 重新审计 stores a run and the history follows the chosen days', async () => {
  await open();
  const before = (await get('/api/accuracy/history?days=7')).count;
  // Runs of the same second share their time and form one run of the history.
  await page.waitForTimeout(1100);
  await page.click('[data-role=run]');
  await page.waitForFunction(() => /审计完成/.test(document.querySelector('[data-role=run-message]')?.textContent || ''));
  await settle();
  assert.match(await page.locator('[data-role=run-message]').innerText(), /^审计完成：总体得分 \d+\.\d，置信度 [高中低]，建议 \d+ 条。$/);
  const week = await get('/api/accuracy/history?days=7');
  assert.ok(week.count > before, 'the run is stored');
  assert.equal(await page.getAttribute('[data-role=history-count]', 'data-value'), String(week.count));
  assert.equal(await page.locator('[data-role=history-box] canvas').count(), 1);
  const rows = await page.locator('[data-role=history] tbody tr').count();
  assert.equal(rows, Math.min(20, week.count));

  await page.selectOption('[data-role=history-days]', '1');
  await settle();
  const day = await get('/api/accuracy/history?days=1');
  assert.equal(await page.getAttribute('[data-role=history-count]', 'data-value'), String(day.count));
  assert.match(await page.locator('[data-role=history-count]').innerText(), /最近 1 天共 \d+ 次审计/);
  assertCleanConsole();
});

test('准确度: an active API connection adds L0 at the base; the layout holds at 1024×700', async () => {
  execFileSync('sqlite3', ['-cmd', '.timeout 30000', path.join(dataDir, 'abacor.db'), "INSERT INTO model_connections (name, model_id, is_active) VALUES ('测试连接', 'gpt-4o', 1);"]);
  await open();
  const full = await get('/api/accuracy/pyramid/full');
  assert.equal(full.layers[0].layer, 'L0');
  assert.deepEqual(await page.locator('[data-role=layer]').evaluateAll((els) => els.map((e) => e.dataset.layer)), ['L4', 'L3', 'L2', 'L1', 'L0']);
  assert.equal(await page.locator('[data-layer=L0] [data-role=basis]').innerText(), '已同步 0/1 个连接');
  assert.equal(await page.locator('[data-layer=L0] [data-role=score]').innerText(), '50.0');
  assert.equal((await texts('[data-role=recommendations] li'))[0], 'L0: 1/1 个 API 连接尚未同步用量，建议在「真实配置」页点击同步');
  assert.equal(await page.locator('[data-role=layer-count]').innerText(), '5');

  await page.setViewportSize({ width: 1024, height: 700 });
  await open();
  await page.click('[data-role=layer][data-layer=L4]');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow}px`);
  await screenshot('accuracy-1024');
  await page.setViewportSize({ width: 1440, height: 900 });
  assertCleanConsole();
});
