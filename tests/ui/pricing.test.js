// Browser tests of the bill-level estimate and the user's own prices, with a
// service of their own on a store holding models that nothing prices: the
// unpriced link of 总览 opens the price form, a refused value shows the
// service's words, a saved price moves the figures of 总览, 账单中心 and
// 厂商与模型 to what the API then answers, the catalogue's suggestion fills
// the form, and 真实配置 adopts every suggestion and removes a user price.

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

let dataDir;
let browserDir;
let service;
let context;
let page;
let assertCleanConsole;

const get = (p) => s.apiRequest(service.url, 'GET', p);
const yuan = (v) => '¥' + v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const pricingRow = async (model) => (await get('/api/pricing/models')).models.find((m) => m.model === model);
// A cost worked out here from tokens and prices per million, to the cent.
const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 0.005, `${what}: ${actual} ≠ ${expected}`);

// A model nothing knows, one the catalogue lists under a similar name, and
// two that are priced.
const USAGE = [
  { source: 'manual', timestamp: '2026-12-20T10:00:00Z', model: 'my-local-llm', input_tokens: 400000, output_tokens: 30000, cache_hit: 0 },
  { source: 'manual', timestamp: '2026-12-20T11:00:00Z', model: 'gpt-5-codex-high', input_tokens: 900000, output_tokens: 60000, cache_hit: 0 },
  { source: 'manual', timestamp: '2026-12-20T12:00:00Z', model: 'claude-sonnet-4-6', input_tokens: 200000, output_tokens: 10000, cache_hit: 1 },
  { source: 'manual', timestamp: '2026-12-21T12:00:00Z', model: 'deepseek-chat', input_tokens: 700000, output_tokens: 20000, cache_hit: 0 },
];

async function open(name) {
  await page.goto('about:blank');
  await page.goto(`${service.url}/#/${name}`);
  await s.settlePage(page);
}

async function text(selector, root = page) {
  return (await root.locator(selector).first().innerText()).trim();
}

const dialog = () => page.locator('dialog[data-role=price-dialog]');

before(async () => {
  dataDir = s.tempDir('abacor-ui-pricing-data-');
  browserDir = s.tempDir('abacor-ui-pricing-browser-');
  service = await s.startService(dataDir);
  const uploaded = await s.uploadFile(service.url, 'manual', 'usage.json', JSON.stringify(USAGE));
  assert.equal(uploaded.events_imported, USAGE.length);
  context = await s.launchBrowser(browserDir);
  page = context.pages()[0] || (await context.newPage());
  assertCleanConsole = s.watchConsole(page);
});

after(async () => {
  await s.shutDown({ context, service, dirs: [dataDir, browserDir] });
});

test('总览 opens the price form from its unpriced link; a refused value is told, a saved price moves every page', async () => {
  const before = await get('/api/dashboard/summary');
  assert.equal(before.bill_unpriced_models, 2);
  await open('overview');
  assert.equal(await text('[data-kpi=cost] .kpi-value'), yuan(before.bill_cost_cny));
  assert.equal(await text('[data-kpi=cost] [data-role=bill-reference]'), `其中 ${yuan(before.bill_reference_cost_cny)} 为参考价估算`);

  // Opened by keyboard, closed by Esc.
  await page.locator('[data-role=unconfigured]').focus();
  await page.keyboard.press('Enter');
  await dialog().waitFor();
  assert.deepEqual(await dialog().locator('[data-field=model] option').allInnerTexts(), ['gpt-5-codex-high', 'my-local-llm']);
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' });

  await page.click('[data-role=unconfigured]');
  await dialog().locator('[data-field=model]').selectOption('my-local-llm');
  assert.match(await text('[data-role=suggestion]', dialog()), /公开价目中没有这个模型/);
  assert.equal(await dialog().locator('[data-field=input_per_m]').inputValue(), '');

  await dialog().locator('[data-field=currency]').selectOption('CNY');
  await dialog().locator('[data-field=input_per_m]').fill('-1');
  await dialog().locator('[data-field=output_per_m]').fill('8');
  await dialog().locator('[data-action=save-price]').click();
  await dialog().locator('.form-message-error').waitFor();
  const refused = await text('.form-message', dialog());
  assert.match(refused, /^保存失败：请求参数有误（HTTP 422）：输入单价必须大于或等于 0/);
  assert.equal((await pricingRow('my-local-llm')).bill_price_source, 'reference', 'nothing stored');

  await dialog().locator('[data-field=input_per_m]').fill('2');
  await dialog().locator('[data-field=cache_read_per_m]').fill('0.5');
  await dialog().locator('[data-field=source_note]').fill('内部部署核算');
  await s.screenshotPage(page, 'pricing-form-1440x900');
  await dialog().locator('[data-action=save-price]').click();
  await dialog().waitFor({ state: 'detached' });
  await s.settlePage(page);

  const priced = await pricingRow('my-local-llm');
  assert.equal(priced.bill_price_source, 'user_price');
  assert.equal(priced.bill_price_label, '用户设定 · 内部部署核算');
  near(priced.bill_cost_cny, (400000 * 2 + 30000 * 8) / 1e6, 'the form\'s CNY prices priced the model');
  const after = await get('/api/dashboard/summary');
  assert.equal(after.bill_unpriced_models, 1);
  assert.ok(after.bill_cost_cny < before.bill_cost_cny, 'the reference price gave way to the lower user price');
  assert.equal(await text('[data-kpi=cost] .kpi-value'), yuan(after.bill_cost_cny));
  assert.equal(await text('[data-kpi=cost] [data-role=bill-reference]'), `其中 ${yuan(after.bill_reference_cost_cny)} 为参考价估算`);
  assert.equal(await text('[data-kpi=cost] [data-role=log-estimate]'), yuan(after.estimated_cost_cny), 'the log estimate does not move');
  assert.equal(after.estimated_cost_cny, before.estimated_cost_cny);
  assert.match(await text('[data-role=unconfigured]'), /^1 个模型按参考价或待配置/);

  await open('ledger');
  const ledger = await get('/api/ledger/summary');
  assert.equal(await text('[data-track=log] [data-role=bill-estimate]'), yuan(ledger.totals.bill_cost_cny));
  assert.equal(ledger.totals.bill_cost_cny, after.bill_cost_cny);
  const row = page.locator('[data-role=models-top] tr.model-row[data-model="my-local-llm"]');
  const top = ledger.models_top.find((m) => m.model === 'my-local-llm');
  assert.equal(await text('[data-role=bill]', row), yuan(top.bill_cost_cny));
  assert.equal(await text('[data-role=price-source]', row), '用户设定');
  assert.equal(await row.locator('button[data-role=price-source]').count(), 0, 'a priced model offers no price button');

  await open('vendors');
  const vendors = await get('/api/vendors/summary');
  assert.equal(await text('[data-role=region-summary] [data-role=bill-estimate]'), yuan(vendors.bill_cost_cny));
  assert.equal(vendors.bill_cost_cny, after.bill_cost_cny);
  const models = await get('/api/models?sort=tokens&limit=200');
  const listed = models.models.find((m) => m.model === 'my-local-llm');
  const modelRow = page.locator('[data-role=model-table] tr[data-model="my-local-llm"]');
  assert.equal(await text('[data-col=bill]', modelRow), yuan(listed.bill_cost_cny));
  assert.equal(await text('[data-role=price-source]', modelRow), '用户设定');
  const unknown = vendors.vendors.find((v) => v.vendor === '未识别厂商');
  assert.equal(await text('[data-vendor="未识别厂商"] [data-col=bill]'), yuan(unknown.bill_cost_cny));
  assertCleanConsole([422]);
});

test('账单中心 fills the form with the catalogue suggestion of a similar name, to be confirmed', async () => {
  const row = await pricingRow('gpt-5-codex-high');
  assert.equal(row.suggestion_exact, false);
  const sug = row.suggestion;
  await open('ledger');
  const badgeButton = page.locator('[data-role=models-top] tr.model-row[data-model="gpt-5-codex-high"] button[data-role=price-source]');
  assert.equal(await badgeButton.innerText().then((t) => t.startsWith(row.bill_price_source_name)), true);
  await badgeButton.click();
  await dialog().waitFor();
  assert.equal(await text('[data-role=model]', dialog()), 'gpt-5-codex-high');
  assert.match(await text('[data-role=suggestion]', dialog()), new RegExp(`^建议：${sug.display_name}（${sug.source_label}，核对于 ${sug.checked}）`));
  assert.match(await text('[data-role=suggestion-similar]', dialog()), /名称相近/);
  assert.equal(await dialog().locator('[data-field=currency]').inputValue(), sug.currency);
  assert.equal(Number(await dialog().locator('[data-field=input_per_m]').inputValue()), sug.prices.input);
  assert.equal(Number(await dialog().locator('[data-field=cache_read_per_m]').inputValue()), sug.prices.cache_read);
  assert.equal(Number(await dialog().locator('[data-field=output_per_m]').inputValue()), sug.prices.output);
  await dialog().locator('[data-action=cancel]').click();
  await dialog().waitFor({ state: 'detached' });
  assert.equal((await pricingRow('gpt-5-codex-high')).bill_price_source, 'reference', 'cancel stores nothing');
  assertCleanConsole();
});

test('真实配置 lists every model with its price source, adopts every suggestion and removes a user price', async () => {
  const data = await get('/api/pricing/models');
  await open('settings');
  const rows = page.locator('[data-role=bill-prices] tr.model-row');
  assert.equal(await rows.count(), data.models.length);
  for (let i = 0; i < data.models.length; i++) {
    const m = data.models[i];
    assert.equal(await rows.nth(i).getAttribute('data-model'), m.model);
    assert.equal(await text('[data-col=bill]', rows.nth(i)), yuan(m.bill_cost_cny));
    assert.equal(await rows.nth(i).locator('[data-role=price-source]').getAttribute('data-source'), m.bill_price_source);
    assert.equal(await rows.nth(i).locator('[data-action=remove-price]').count(), m.bill_price_source === 'user_price' ? 1 : 0);
  }
  const catalogued = data.models.find((m) => m.bill_price_source === 'catalogue');
  assert.match(await text(`[data-role=bill-prices] tr[data-model="${catalogued.model}"] [data-role=price-source]`), /^公开价目 · 核对于 \d{4}-\d{2}-\d{2}$/);

  const adopt = page.locator('[data-action=adopt-all]');
  assert.equal(await adopt.innerText(), '采用全部建议（1 个）');
  await s.screenshotPage(page, 'pricing-settings-1440x900');
  await adopt.click();
  await page.locator('#bill-prices .form-message-ok').waitFor();
  assert.match(await text('#bill-prices .form-message'), /^已采用 1 个建议价格：gpt-5-codex-high/);
  const adopted = await pricingRow('gpt-5-codex-high');
  assert.equal(adopted.bill_price_source, 'user_price');
  const sug = data.models.find((m) => m.model === 'gpt-5-codex-high').suggestion;
  near(adopted.bill_cost_cny, ((adopted.input_tokens * sug.prices.input + adopted.output_tokens * sug.prices.output) / 1e6) * data.usd_to_cny, 'priced at the suggestion');
  assert.equal(await adopt.count(), 0, 'nothing left to adopt');
  const adoptedRow = page.locator('[data-role=bill-prices] tr[data-model="gpt-5-codex-high"]');
  assert.equal(await text('[data-col=bill]', adoptedRow), yuan(adopted.bill_cost_cny));
  assert.equal(await text('[data-role=price-source]', adoptedRow), '用户设定');

  // 恢复 removes the user's price: the model is back at the reference price.
  await page.locator('[data-role=bill-prices] tr[data-model="my-local-llm"] [data-action=remove-price]').click();
  await page.waitForFunction(() => document.querySelector('[data-role=bill-prices] tr[data-model="my-local-llm"] [data-role=price-source]')?.dataset.source === 'reference');
  assert.equal((await pricingRow('my-local-llm')).bill_price_source, 'reference');
  assert.equal(await text('[data-role=bill-prices] tr[data-model="my-local-llm"] [data-action=edit-price]'), '设置单价');

  // An already priced model can be given the user's own price too.
  await page.locator(`[data-role=bill-prices] tr[data-model="${catalogued.model}"] [data-action=edit-price]`).click();
  await dialog().waitFor();
  assert.match(await text('[data-role=suggestion]', dialog()), /^建议：/);
  assert.equal(await dialog().locator('[data-role=suggestion-similar]').count(), 0, 'the model\'s own catalogue row needs no confirmation');
  await dialog().locator('[data-field=output_per_m]').fill('20');
  await dialog().locator('[data-action=save-price]').click();
  await dialog().waitFor({ state: 'detached' });
  await page.locator('#bill-prices .form-message-ok').waitFor();
  const overridden = await pricingRow(catalogued.model);
  assert.equal(overridden.bill_price_source, 'user_price');
  const own = catalogued.suggestion.prices;
  near(overridden.bill_cost_cny, ((catalogued.input_tokens * own.input + catalogued.output_tokens * 20) / 1e6) * data.usd_to_cny, 'the prefilled catalogue prices with the user\'s output price');
  assertCleanConsole();
});

test('the price form and the pages fit 1440×900 and 1024×700', async () => {
  for (const [width, height] of [[1440, 900], [1024, 700]]) {
    await page.setViewportSize({ width, height });
    for (const name of ['overview', 'ledger', 'vendors', 'settings']) {
      await open(name);
      const size = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
      assert.ok(size.scroll <= size.width, `${name}: page is ${size.scroll}px wide in a ${size.width}px window`);
      await s.screenshotPage(page, `pricing-${name}-${width}x${height}`);
    }
    await open('overview');
    await page.click('[data-role=unconfigured]');
    await dialog().waitFor();
    const box = await dialog().boundingBox();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height, `the form fits a ${width}×${height} window`);
    await page.screenshot({ path: `${s.SCREENSHOT_DIR}/pricing-form-${width}x${height}.png` });
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  assertCleanConsole();
});
