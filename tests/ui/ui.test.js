// Browser tests of the user interface against the real service: the figures
// each page shows equal the API's, edits made on the pages reach the store,
// uploads show their result, errors show their detail in words, the layout
// holds at 1440×900 and 1024×700, and the console stays free of errors.
// Screenshots of every page land in build/ui-screenshots/.

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support');

let dataDir;
let browserDir;
let exchange;
let service;
let context;
let page;

const get = (p) => s.apiRequest(service.url, 'GET', p);

// Figures as a reader expects them, written out independently of the page's
// own formatting code.
const yuan = (v) => '¥' + v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const exact = (n) => n.toLocaleString('en-US');
function short(n) {
  if (n >= 1e9) return (n / 1e9).toFixed(1) + 'B';
  if (n >= 1e6) return (n / 1e6).toFixed(1) + 'M';
  if (n >= 1e3) return (n / 1e3).toFixed(1) + 'K';
  return String(n);
}

// The service's texts as the pages show them: internal names in words.
const IN_WORDS = [
  [/ ?\bcost_amount\b ?/g, '账单金额'],
  [/预算 runway/g, '预算可用天数'],
  [/ ?\bprice_registry\b ?/g, '内置价格表'],
];
const inWords = (t) => IN_WORDS.reduce((out, [pattern, words]) => out.replace(pattern, words), String(t));

// A fresh load of the page, as a person opening the application would.
async function open(name) {
  await page.goto('about:blank');
  await page.goto(`${service.url}/#/${name}`);
  await settle();
}

// Waits until no part of the page is loading any more.
async function settle() {
  await page.waitForSelector('.page h1');
  await page.waitForFunction(() => !document.querySelector('.state-loading, [aria-busy="true"]'), null, { timeout: 20000 });
}

async function text(selector, root = page) {
  return (await root.locator(selector).first().innerText()).trim();
}

// A token figure reads in short form and holds the exact count on hover.
async function assertTokens(locator, value) {
  assert.equal((await locator.innerText()).trim(), short(value));
  assert.equal(await locator.getAttribute('title'), `${exact(value)} tokens`);
}

async function screenshot(name) {
  fs.mkdirSync(s.SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(s.SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

// Fails on any console error or warning and any uncaught page error, except
// the browser's own report of the HTTP statuses a test provoked on purpose.
let assertCleanConsole;

before(async () => {
  dataDir = s.tempDir('abacor-ui-data-');
  browserDir = s.tempDir('abacor-ui-browser-');
  exchange = await s.startExchangeService(7.1);
  service = await s.startService(dataDir, { ABACOR_EXCHANGE_RATE_URL: exchange.url });
  s.insertDemoEvents(path.join(dataDir, 'abacor.db'), 4);
  const uploaded = await s.uploadFile(service.url, 'manual', 'usage.json', JSON.stringify(s.fixtureEvents()));
  assert.equal(uploaded.events_imported, s.fixtureEvents().length);
  context = await s.launchBrowser(browserDir);
  page = context.pages()[0] || (await context.newPage());
  assertCleanConsole = s.watchConsole(page);
});

after(async () => {
  if (context) await context.close();
  if (service) {
    const code = await service.stop();
    const log = service.stderr();
    if (/AddressSanitizer|runtime error/.test(log)) assert.fail(`service reported:\n${log}`);
    assert.equal(code, 0, 'the service ends cleanly on SIGTERM');
  }
  if (exchange) await exchange.close();
  for (const dir of [dataDir, browserDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('总览 shows the dashboard figures, the demo badge, the trend and the tools', async () => {
  const [summary, byDay, byTool] = await Promise.all([get('/api/dashboard/summary'), get('/api/dashboard/by-day'), get('/api/dashboard/by-tool')]);
  await open('overview');

  await assertTokens(page.locator('[data-kpi=tokens] .kpi-value .tokens'), summary.total_tokens);
  await assertTokens(page.locator('[data-kpi=tokens] [data-role=input]'), summary.total_input);
  await assertTokens(page.locator('[data-kpi=tokens] [data-role=output]'), summary.total_output);
  assert.equal(await text('[data-kpi=events] .kpi-value'), exact(summary.total_events));
  assert.equal(await text('[data-kpi=cost] .kpi-value'), yuan(summary.bill_cost_cny));
  assert.equal(await text('[data-kpi=cost] [data-role=log-estimate]'), yuan(summary.estimated_cost_cny));
  assert.equal(await text('[data-kpi=cache] .kpi-value'), `${summary.cache_hit_rate.toFixed(1)}%`);
  assert.ok(summary.bill_unpriced_models > 0 && summary.bill_reference_cost_cny > 0);
  assert.match(await text('[data-role=unconfigured]'), new RegExp(`^${summary.bill_unpriced_models} 个模型`));
  assert.equal(await text('[data-kpi=cost] [data-role=bill-reference]'), `其中 ${yuan(summary.bill_reference_cost_cny)} 为参考价估算`);

  assert.equal(summary.data_breakdown.demo, 4);
  assert.equal(await text('[data-role=demo-badge]'), '演示数据');
  assert.equal(await text('[data-role=origin-split] [data-role=real]'), exact(summary.data_breakdown.real));
  assert.equal(await text('[data-role=origin-split] [data-role=demo]'), exact(summary.data_breakdown.demo));

  // The chart is fed the API's days.
  const chart = await page.evaluate(() => {
    const c = window.Chart.getChart(document.querySelector('[data-role=trend] canvas'));
    return { labels: c.data.labels.length, input: c.data.datasets[0].data, output: c.data.datasets[1].data, events: c.data.datasets[2].data };
  });
  assert.equal(chart.labels, byDay.length);
  assert.deepEqual(chart.input, byDay.map((d) => d.input));
  assert.deepEqual(chart.output, byDay.map((d) => d.output));
  assert.deepEqual(chart.events, byDay.map((d) => d.events));

  const rows = page.locator('[data-role=by-tool] tbody tr');
  assert.equal(await rows.count(), byTool.length);
  for (let i = 0; i < byTool.length; i++) {
    const r = byTool[i];
    const row = rows.nth(i);
    assert.equal(await row.getAttribute('data-source'), r.source);
    assert.equal(await text('[data-col=bill]', row), yuan(r.bill_cost_cny));
    assert.equal(await text('[data-col=cost]', row), yuan(r.cost_cny));
    assert.equal(await text('[data-col=events]', row), exact(r.total_events));
    assert.equal(await text('[data-col=cache]', row), `${r.cache_hit_rate.toFixed(1)}%`);
    await assertTokens(row.locator('[data-col=input] .tokens'), r.total_input);
    await assertTokens(row.locator('[data-col=output] .tokens'), r.total_output);
  }

  // The formula legend opens on demand, by keyboard.
  const legend = page.locator('[data-role=summary] details.legend');
  assert.equal(await legend.locator('.legend-list').isVisible(), false);
  await legend.locator('summary').focus();
  await page.keyboard.press('Enter');
  for (const [key, value] of Object.entries(summary.formula_legend)) {
    assert.equal(await text(`li[data-key=${key}]`, legend), inWords(value));
    assert.doesNotMatch(await text(`li[data-key=${key}]`, legend), /cost_amount|price_registry/);
  }
  assert.equal(await text('[data-role=cost-formula]', legend), summary.cost_formula_display);

  await screenshot('overview-1440x900');
  assertCleanConsole();
});

test('账单中心 shows vendors, models with formulas, platforms, the API track apart and insights', async () => {
  await s.apiRequest(service.url, 'PUT', '/api/settings/accounts/vendor%3AAnthropic', { balance_cny: 1000, label: 'Anthropic 充值' });
  const [summary, insights] = await Promise.all([get('/api/ledger/summary'), get('/api/ledger/insights')]);
  await open('ledger');

  const t = summary.totals;
  assert.equal(await text('[data-track=log] [data-role=bill-estimate]'), yuan(t.bill_cost_cny));
  assert.equal(await text('[data-track=log] [data-role=log-estimate]'), yuan(t.log_estimate_cny));
  assert.equal(await text('[data-track=log] [data-role=bill-formula]'), t.bill_formula_display);
  assert.equal(await text('[data-track=log] [data-role=budget-cny]'), yuan(t.budget_cny));
  assert.equal(t.has_api_billing, false);
  assert.equal(await text('[data-track=api] [data-role=api-billing]'), '未同步');
  // The log estimate never appears inside the API billing track.
  assert.equal(await page.locator('[data-track=api] [data-role=log-estimate]').count(), 0);

  const cards = page.locator('[data-role=vendors] .vendor-card');
  assert.equal(await cards.count(), summary.vendors.length);
  for (let i = 0; i < summary.vendors.length; i++) {
    const v = summary.vendors[i];
    const card = cards.nth(i);
    assert.equal(await card.getAttribute('data-vendor'), v.vendor);
    assert.equal(await text('[data-role=bill]', card), yuan(v.bill_cost_cny));
    assert.equal(await text('[data-role=cost]', card), yuan(v.cost_cny));
    assert.equal(await text('[data-role=budget-cny]', card), yuan(v.budget_cny));
    assert.equal(await text('[data-role=budget-remaining]', card), yuan(v.budget_remaining_cny));
    await assertTokens(card.locator('.card-figures .tokens'), v.total_tokens);
  }
  const anthropic = summary.vendors.find((v) => v.vendor === 'Anthropic');
  assert.equal(anthropic.balance_pending_api, true);
  const anthropicCard = page.locator('.vendor-card[data-vendor=Anthropic]');
  assert.match(await text('[data-role=balance]', anthropicCard), /¥1,000\.00/);
  assert.match(await text('[data-role=balance] .formula', anthropicCard), new RegExp(anthropic.balance_formula_display));

  const modelRows = page.locator('[data-role=models-top] tr.model-row');
  const formulas = page.locator('[data-role=models-top] [data-role=formula]');
  assert.equal(await modelRows.count(), summary.models_top.length);
  for (let i = 0; i < summary.models_top.length; i++) {
    const m = summary.models_top[i];
    assert.equal(await modelRows.nth(i).getAttribute('data-model'), m.model);
    assert.equal(await text('[data-role=bill]', modelRows.nth(i)), yuan(m.bill_cost_cny));
    assert.equal(await text('[data-role=cost]', modelRows.nth(i)), yuan(m.cost_cny));
    assert.ok((await formulas.nth(i).innerText()).trim().endsWith(m.bill_formula), m.model);
    const source = modelRows.nth(i).locator('[data-role=price-source]');
    assert.equal(await source.getAttribute('data-source'), m.bill_price_source);
    assert.match(await source.innerText(), new RegExp(`^${m.bill_price_source_name}`));
  }

  const platforms = page.locator('[data-role=platforms] .platform-card');
  assert.equal(await platforms.count(), summary.platforms.length);
  for (let i = 0; i < summary.platforms.length; i++) {
    const p = summary.platforms[i];
    assert.equal(await platforms.nth(i).getAttribute('data-platform'), p.key);
    assert.equal(await text('[data-role=bill]', platforms.nth(i)), yuan(p.bill_cost_cny));
    assert.equal(await text('[data-role=cost]', platforms.nth(i)), yuan(p.cost_cny));
    assert.equal(await text('[data-role=budget-cny]', platforms.nth(i)), yuan(p.budget_cny));
  }

  assert.match(await text('#api-billing'), /尚未同步任何厂商 API 账单/);

  const topics = page.locator('[data-role=topics] .topic');
  assert.ok(insights.user_topics.length > 0);
  assert.equal(await topics.count(), insights.user_topics.length);
  for (let i = 0; i < insights.user_topics.length; i++) {
    const topic = insights.user_topics[i];
    assert.equal(await topics.nth(i).getAttribute('data-topic'), topic.id);
    assert.equal(await text('.topic-title', topics.nth(i)), inWords(topic.title));
    assert.equal(await text('.topic-value', topics.nth(i)), topic.value);
    assert.equal(await text('.topic-detail', topics.nth(i)), topic.detail);
  }
  assert.equal(await text('[data-role=avg-cost] .figure'), yuan(insights.avg_daily_cost_cny));
  await assertTokens(page.locator('[data-role=avg-tokens] .tokens'), insights.avg_daily_tokens);

  await screenshot('ledger-1440x900');
  assertCleanConsole();
});

test('真实配置 lists prices, filters them, and an inline override reaches the store', async () => {
  const pricing = await get('/api/settings/pricing');
  await open('settings');
  const rows = page.locator('[data-role=prices] tbody tr');
  // More than a page: 20 rows a page.
  assert.equal(await rows.count(), Math.min(pricing.models.length, 20));
  assert.match(await text('.price-list [data-role=page-status]'), new RegExp(`^共 ${pricing.models.length} 行`));

  await page.fill('[data-role=price-filter]', 'deepseek');
  const expected = pricing.models.filter((m) => [m.model_id, m.display_name, m.vendor].some((x) => String(x).toLowerCase().includes('deepseek')));
  assert.ok(expected.length > 0 && expected.length < pricing.models.length);
  assert.equal(await rows.count(), expected.length);
  assert.equal(await text('[data-role=price-count]'), `显示 ${expected.length} / ${pricing.models.length} 个模型`);

  const id = 'deepseek-v4-flash';
  const before = pricing.models.find((m) => m.model_id === id);
  assert.equal(before.has_override, false);
  const row = () => page.locator(`[data-role=prices] tr[data-model="${id}"]`);
  await row().locator('[data-action=edit]').click();
  await row().locator('[data-field=output_per_m]').fill('3.5');
  await row().locator('[data-field=source_note]').fill('官网 2026-06');
  await row().locator('[data-field=output_per_m]').press('Enter');
  await page.waitForSelector('.price-list .form-message-ok');
  assert.match(await text('.price-list .form-message'), new RegExp(`已保存 .*（${id}）的价格覆盖`));

  const saved = (await get('/api/settings/pricing')).models.find((m) => m.model_id === id);
  assert.equal(saved.has_override, true);
  assert.equal(saved.output_per_m, 3.5);
  assert.equal(saved.source, 'user_override');
  assert.equal(saved.source_label, '官网 2026-06');
  assert.equal(await text('[data-col=output]', row()), '¥3.5');
  assert.match(await text('[data-col=source]', row()), /用户覆盖/);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'edit', 'focus returns to the row');

  // A refused value shows the API's detail in words and stores nothing.
  await row().locator('[data-action=edit]').click();
  await row().locator('[data-field=output_per_m]').fill('-1');
  await row().locator('[data-action=save]').click();
  await page.waitForSelector('.price-list .form-message-error');
  const refused = await text('.price-list .form-message');
  assert.match(refused, /HTTP 422/);
  assert.match(refused, /输出单价必须大于或等于 0/);
  assert.doesNotMatch(refused, /output_per_m/);
  assert.equal((await get('/api/settings/pricing')).models.find((m) => m.model_id === id).output_per_m, 3.5);
  await row().locator('[data-field=output_per_m]').press('Escape');

  await screenshot('settings-prices-1440x900');

  await row().locator('[data-action=reset]').click();
  await page.waitForFunction((mid) => !document.querySelector(`tr[data-model="${mid}"] [data-action=reset]`), id);
  assert.equal((await get('/api/settings/pricing')).models.find((m) => m.model_id === id).has_override, false);
  assertCleanConsole([422]);
});

test('真实配置: budgets, exchange rate, balances and waste ratios reach the store', async () => {
  await open('settings');

  await page.fill('[data-role=vendor-budgets] input[data-name=Anthropic]', '650');
  await page.fill('[data-role=platform-budgets] input[data-name=cursor]', '0');
  await page.click('#budgets button[type=submit]');
  await page.waitForSelector('#budgets .form-message-ok');
  const budgets = await get('/api/ledger/budgets');
  assert.equal(budgets.vendor_budgets.Anthropic, 650);
  assert.equal(budgets.platform_budgets.cursor, 0);
  assert.equal(await page.inputValue('[data-role=vendor-budgets] input[data-name=Anthropic]'), '650');

  await page.fill('[data-role=rate-input]', '7.0');
  await page.click('#exchange button[type=submit]');
  await page.waitForSelector('#exchange .form-message-ok');
  let ex = (await get('/api/settings/overview')).exchange;
  assert.deepEqual([ex.rate, ex.source], [7.0, 'user']);
  assert.match(await text('[data-role=rate-now]'), /1 USD = 7\.0 CNY/);

  await page.click('#exchange [data-action=sync]');
  await page.waitForSelector('#exchange .form-message-ok');
  ex = (await get('/api/settings/overview')).exchange;
  assert.equal(ex.rate, 7.1);
  assert.ok(exchange.requests.some((u) => u.startsWith('/latest')));
  assert.match(await text('#exchange .form-message'), /^同步成功：1 USD = 7\.1 CNY/);
  assert.match(await text('[data-role=rate-now]'), /1 USD = 7\.1 CNY/);

  await page.fill('[data-role=account-key]', 'vendor:DeepSeek');
  await page.fill('[data-role=account-balance]', '88.5');
  await page.fill('[data-role=account-label]', 'DeepSeek 充值');
  await page.click('#accounts button[type=submit]');
  await page.waitForSelector('#accounts tr[data-key="vendor:DeepSeek"]');
  let balances = (await get('/api/settings/accounts')).balances;
  assert.equal(balances['vendor:DeepSeek'].balance_cny, 88.5);
  assert.equal(balances['vendor:DeepSeek'].label, 'DeepSeek 充值');
  assert.match(await text('#accounts tr[data-key="vendor:DeepSeek"]'), /¥88\.50/);
  await page.click('#accounts tr[data-key="vendor:DeepSeek"] button');
  await page.click('#confirm-dialog [data-role=confirm]');
  await page.waitForSelector('#accounts tr[data-key="vendor:DeepSeek"]', { state: 'detached' });
  balances = (await get('/api/settings/accounts')).balances;
  assert.equal(balances['vendor:DeepSeek'], undefined);

  await page.fill('#waste input[data-ratio=cache_miss_ratio]', '0.25');
  await page.click('#waste button[type=submit]');
  await page.waitForSelector('#waste .form-message-ok');
  assert.equal((await get('/api/settings/waste-ratios')).waste_ratios.cache_miss_ratio, 0.25);
  await page.fill('#waste input[data-ratio=high_freq_ratio]', '1.5');
  await page.click('#waste button[type=submit]');
  await page.waitForSelector('#waste .form-message-error');
  assert.match(await text('#waste .form-message'), /高频重复系数必须小于或等于 1/);
  assert.equal((await get('/api/settings/waste-ratios')).waste_ratios.high_freq_ratio, 0.3);

  await screenshot('settings-1440x900');
  assertCleanConsole([422]);
});

test('真实配置: store statistics and archiving after confirmation', async () => {
  await open('settings');
  const stats = await get('/api/settings/db-stats');
  assert.equal(await text('[data-role=total-events] .figure'), `${exact(stats.total_events)} 条`);

  // Cancelling the dialog archives nothing.
  await page.click('#store button[type=submit]');
  await page.click('#confirm-dialog [data-role=cancel]');
  await page.waitForSelector('#store .form-message-info');
  assert.equal((await get('/api/settings/db-stats')).total_events, stats.total_events);

  await page.fill('[data-role=retention]', '90');
  await page.click('#store button[type=submit]');
  await page.click('#confirm-dialog [data-role=confirm]');
  await page.waitForSelector('#store .form-message-ok');
  const after = await get('/api/settings/db-stats');
  assert.equal(after.total_events, stats.total_events - 1, 'the one event older than 90 days is gone');
  const note = await text('#store .form-message');
  assert.match(note, new RegExp(`^已删除 1 条 \\d{4}-\\d{2}-\\d{2} 之前的明细，保留 ${after.total_events} 条。日汇总/月汇总不受影响。$`));
  await settle();
  assert.equal(await text('[data-role=total-events] .figure'), `${exact(after.total_events)} 条`);
  assertCleanConsole();
});

test('导入 uploads a chosen file and a dropped file and shows each result; a broken file shows the error', async () => {
  await open('import');
  const before = (await get('/api/dashboard/summary')).total_events;

  const csv = 'timestamp,model,input_tokens,output_tokens,cache_hit\n2026-01-02T03:04:05Z,deepseek-chat,1200,300,1\n2026-01-02T04:00:00Z,gpt-4o,5000,800,0\n2026-01-03T09:00:00Z,glm-4,1500000,2000,0\n';
  await page.setInputFiles('[data-role=file-input]', { name: 'usage.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
  const first = page.locator('.upload[data-file="usage.csv"] [data-role=result]');
  await first.waitFor();
  assert.equal(await first.getAttribute('data-imported'), '3');
  assert.match(await first.innerText(), /已导入 3 条事件/);
  await assertTokens(first.locator('.tokens').first(), 1200 + 5000 + 1500000);
  assert.equal((await get('/api/dashboard/summary')).total_events, before + 3);

  // Claude Code, chosen by keyboard, and a file dropped on the zone.
  await page.focus('[data-kind=manual] input');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.isChecked('[data-kind=claude] input'), true);
  const session = fs.readFileSync(path.join(__dirname, '../fixtures/claude/session.jsonl'));
  const transfer = await page.evaluateHandle((bytes) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(bytes)], 'session.jsonl', { type: 'application/x-ndjson' }));
    return dt;
  }, [...session]);
  const beforeDrop = (await get('/api/dashboard/summary')).total_events;
  await page.dispatchEvent('[data-role=dropzone]', 'drop', { dataTransfer: transfer });
  const dropped = page.locator('.upload[data-file="session.jsonl"] [data-role=result]');
  await dropped.waitFor();
  const imported = Number(await dropped.getAttribute('data-imported'));
  assert.ok(imported > 0);
  assert.equal((await get('/api/dashboard/summary')).total_events, beforeDrop + imported);
  assert.match(await dropped.innerText(), new RegExp(`^新增 ${imported} 次调用 · 文件合计输入 .* · 来源 Claude Code`));

  // The same log again: its calls are known and skipped, nothing is added.
  await page.dispatchEvent('[data-role=dropzone]', 'drop', { dataTransfer: transfer });
  const again = page.locator('.upload[data-file="session.jsonl"] [data-role=result][data-imported="0"]');
  await again.waitFor();
  assert.match(await again.innerText(), new RegExp(`^新增 0 次调用，${imported} 次已导入过（已跳过） · `));
  assert.equal((await get('/api/dashboard/summary')).total_events, beforeDrop + imported);

  // Offered as a Cursor usage log, it is refused with where it belongs.
  await page.click('[data-kind=cursor]');
  await page.dispatchEvent('[data-role=dropzone]', 'drop', { dataTransfer: transfer });
  const refused = page.locator('.upload[data-file="session.jsonl"] [data-role=error]');
  await refused.waitFor();
  assert.match(await refused.innerText(), /^导入失败：.*这是 Claude Code 的会话日志.*请在「导入」页选择 Claude Code 类型后上传。$/);
  assert.equal((await get('/api/dashboard/summary')).total_events, beforeDrop + imported);

  await page.click('[data-kind=manual]');
  assert.equal(await page.isChecked('[data-kind=manual] input'), true);
  await page.setInputFiles('[data-role=file-input]', { name: 'broken.json', mimeType: 'application/json', buffer: Buffer.from('[{"model": "x",') });
  const failed = page.locator('.upload[data-file="broken.json"] [data-role=error]');
  await failed.waitFor();
  // The answer says which line of the file is broken and why.
  assert.match(await failed.innerText(), /^导入失败：文件无法读取：第 1 行：JSON 语法错误：数组没有结束$/);

  await screenshot('import-1440x900');
  assertCleanConsole([500, 422]);
});

// Runs after the Claude Code upload of 导入: those events carry cache reads
// and writes, which the bill-level estimate prices and the log estimate
// leaves out.
test('总览 and 账单中心 headline the bill-level estimate with the Claude Code cache reads and writes', async () => {
  const [summary, byTool, ledger] = await Promise.all([get('/api/dashboard/summary'), get('/api/dashboard/by-tool'), get('/api/ledger/summary')]);
  const claude = byTool.find((r) => r.source === 'claude');
  assert.ok(claude.bill_cache_read_tokens > 0 && claude.bill_cache_write_tokens > 0);

  await open('overview');
  const card = page.locator('[data-kpi=cost]');
  assert.equal(await text('.kpi-value', card), yuan(summary.bill_cost_cny));
  assert.equal(await text('[data-role=log-estimate]', card), yuan(summary.estimated_cost_cny), 'the log estimate stays beside it');
  assert.match(await text('[data-role=log-line]', card), /只计输入、输出 Token，按内置注册表价格/);
  const legend = page.locator('[data-role=summary] details.legend');
  await legend.locator('summary').click();
  assert.equal(await text('li[data-key=bill_estimate]', legend), summary.bill_formula_display);

  const rows = page.locator('[data-role=by-tool] tbody tr');
  assert.equal(await rows.count(), byTool.length);
  for (let i = 0; i < byTool.length; i++) {
    const r = byTool[i];
    assert.equal(await text('[data-col=bill]', rows.nth(i)), yuan(r.bill_cost_cny));
    assert.equal(await text('[data-col=cost]', rows.nth(i)), yuan(r.cost_cny));
  }
  const claudeRow = page.locator('[data-role=by-tool] tr[data-source=claude]');
  await assertTokens(claudeRow.locator('[data-role=cache-read]'), claude.bill_cache_read_tokens);
  await assertTokens(claudeRow.locator('[data-role=cache-write]'), claude.bill_cache_write_tokens);
  await screenshot('overview-with-cache-1440x900');

  await open('ledger');
  const log = page.locator('[data-track=log]');
  assert.equal(await text('[data-role=bill-estimate]', log), yuan(ledger.totals.bill_cost_cny));
  assert.equal(await text('[data-role=log-estimate]', log), yuan(ledger.totals.log_estimate_cny));
  assert.equal(await page.locator('[data-track=api] [data-role=bill-estimate]').count(), 0);
  await screenshot('ledger-with-cache-1440x900');
  assertCleanConsole();
});

test('优化 shows the estimate per rule and tool, applies the stand-in RTK and compares', async () => {
  // A service of its own, with the stand-in rtk on PATH.
  const optDir = s.tempDir('abacor-ui-optimize-');
  const binDir = path.join(optDir, 'bin');
  fs.mkdirSync(binDir);
  fs.copyFileSync(path.join(s.SOURCE_DIR, 'tests/fixtures/rtk/rtk'), path.join(binDir, 'rtk'));
  fs.chmodSync(path.join(binDir, 'rtk'), 0o755);
  const opt = await s.startService(path.join(optDir, 'data'), { PATH: `${binDir}:${process.env.PATH}` });
  const optGet = (p) => s.apiRequest(opt.url, 'GET', p);
  try {
    s.insertToolOutputs(path.join(optDir, 'data', 'abacor.db'));
    const [status, rules] = await Promise.all([optGet('/api/optimize/rtk'), optGet('/api/optimize/rules')]);
    const analysis = await s.apiRequest(opt.url, 'POST', '/api/optimize/analyze');
    assert.ok(analysis.savings_tokens > 0);
    await page.goto('about:blank');
    await page.goto(`${opt.url}/#/optimize`);
    await settle();

    assert.equal(await page.getAttribute('[data-role=rtk-status]', 'data-installed'), 'true');
    assert.equal(await text('[data-role=rtk-message]'), status.message);
    assert.equal(await page.getAttribute('[data-role=install-link]', 'href'), status.install_url);

    await assertTokens(page.locator('[data-kpi=before] .kpi-value .tokens'), analysis.total_before);
    await assertTokens(page.locator('[data-kpi=saved] .kpi-value .tokens'), analysis.savings_tokens);
    assert.equal(await text('[data-kpi=money] .kpi-value'), yuan(analysis.savings_cny));
    assert.equal(await text('[data-role=savings-pct]'), `${analysis.savings_pct.toFixed(1)}%`);
    const ruleRows = page.locator('[data-role=by-rule] tbody tr');
    assert.equal(await ruleRows.count(), 7);
    for (let i = 0; i < 7; i++) {
      const r = analysis.by_rule[i];
      const row = ruleRows.nth(i);
      assert.equal(await row.getAttribute('data-rule'), r.rule_id);
      assert.equal(await text('[data-col=ratio]', row), rules.rules[i].savings_pct);
      await assertTokens(row.locator('[data-col=applicable] .tokens'), r.applicable_tokens);
      await assertTokens(row.locator('[data-col=saved] .tokens'), r.estimated_savings);
      assert.equal(await text('[data-col=money]', row), yuan(r.savings_cny));
    }
    assert.equal(await text('[data-rule=dedup_output] [data-role=note]'), '日志未保留可比对的内容哈希，暂不纳入估算');
    const toolRows = page.locator('[data-role=by-tool] tbody tr');
    assert.equal(await toolRows.count(), analysis.by_tool.length);
    for (let i = 0; i < analysis.by_tool.length; i++) {
      const t = analysis.by_tool[i];
      assert.equal(await toolRows.nth(i).getAttribute('data-source'), t.source);
      await assertTokens(toolRows.nth(i).locator('[data-col=after] .tokens'), t.after);
      await assertTokens(toolRows.nth(i).locator('[data-col=savings] .tokens'), t.savings);
    }
    assert.equal(await text('[data-role=basis]'), '尚未应用优化，展示真实总量');

    // 应用: the two large outputs with enough text are measured.
    await page.click('[data-role=apply]');
    await page.waitForSelector('[data-role=apply-message].form-message-ok', { timeout: 60000 });
    await settle();
    assert.match(await text('[data-role=apply-message]'), /^RTK 已处理 2 条事件，真实节省 [\d,]+ tokens \(\d+\.\d%\)$/);
    const comparison = await optGet('/api/optimize/comparison');
    assert.equal(comparison.rtk_applied, true);
    const measured = page.locator('[data-role=measured] tbody tr');
    assert.equal(await measured.count(), 2);
    let before = 0;
    let after = 0;
    for (let i = 0; i < 2; i++) {
      before += Number(await measured.nth(i).locator('[data-col=before] .num').getAttribute('data-value'));
      after += Number(await measured.nth(i).locator('[data-col=after] .num').getAttribute('data-value'));
    }
    assert.equal(before, comparison.sample_before_tokens);
    assert.equal(after, comparison.sample_after_tokens);
    assert.ok(after < before);
    assert.equal(await text('[data-role=basis]'), comparison.basis);
    assert.match(comparison.basis, /^按 2 条实测样本的压缩比 /);
    const compRows = page.locator('[data-role=comparison] tbody tr');
    assert.equal(await compRows.count(), comparison.after.by_tool.length);
    for (let i = 0; i < comparison.after.by_tool.length; i++) {
      await assertTokens(compRows.nth(i).locator('[data-col=after] .tokens'), comparison.after.by_tool[i].output);
    }
    await screenshot('optimize-1440x900');
  } finally {
    assert.equal(await opt.stop(), 0);
    fs.rmSync(optDir, { recursive: true, force: true });
  }
  assertCleanConsole();
});

test('浪费诊断 shows the findings with tokens and money, dead models, the cache analysis and the ROI report', async () => {
  // A model last called 120 days ago (an earlier test archives the old events).
  const old = new Date(Date.now() - 120 * 86400000).toISOString().replace(/\.\d{3}Z$/, 'Z');
  await s.uploadFile(service.url, 'manual', 'old.json', JSON.stringify([{ source: 'manual', timestamp: old, model: 'glm-4-plus', input_tokens: 1000, output_tokens: 100, cache_hit: 0 }]));
  const [waste, roi, dead, cache] = await Promise.all([get('/api/analysis/waste'), get('/api/report/roi'), get('/api/analysis/dead-models?inactive_days=30'), get('/api/analysis/cache')]);
  assert.equal(waste.diagnoses.length, 2, 'the fixture holds both kinds of waste');
  await open('waste');

  const findings = page.locator('[data-role=finding]');
  assert.equal(await findings.count(), 2);
  const money = { 缓存未命中: roi.potential_savings.cache_optimization.cost_saved_cny, 冗余输出: roi.potential_savings.rtk_compression.cost_saved_cny };
  for (let i = 0; i < 2; i++) {
    const f = waste.diagnoses[i];
    const card = findings.nth(i);
    assert.equal(await card.getAttribute('data-category'), f.category);
    assert.equal(await text('[data-role=description]', card), f.description);
    await assertTokens(card.locator('[data-role=wasted]'), f.wasted_tokens);
    assert.equal(await text('[data-role=money]', card), yuan(money[f.category]));
    assert.equal(await text('[data-role=affected]', card), exact(f.affected_events));
    assert.equal(await text('[data-role=recommendation]', card), `建议：${f.recommendation}`);
    assert.equal(await card.locator('[data-role=finding-sources] tbody tr').count(), f.by_source.length);
  }

  // Dead models, then a shorter window.
  assert.equal(dead.dead_models.find((m) => m.model === 'glm-4-plus')?.days_since_last_use, 120);
  const deadRows = page.locator('[data-role=dead-models] tbody tr');
  assert.equal(await deadRows.count(), dead.dead_models.length);
  assert.equal(await text('[data-model="glm-4-plus"] [data-col=days]'), '120');
  assert.equal(await text('[data-role=dead-rate]'), `${dead.lifecycle.dead_model_rate.toFixed(1)}%`);
  const week = await get('/api/analysis/dead-models?inactive_days=7');
  await page.selectOption('[data-role=inactive-days]', '7');
  await settle();
  assert.equal(await deadRows.count(), week.dead_models.length);

  assert.equal(await text('[data-role=hit-rate]'), `${cache.hit_rate.toFixed(1)}%`);
  assert.equal(await page.locator('[data-role=cache-by-model] tbody tr').count(), cache.by_model.length);
  assert.equal(await text('[data-role=roi-cost]'), yuan(roi.summary.estimated_cost_cny));
  assert.equal(await text('[data-role=roi-total]'), yuan(roi.potential_savings.total_savings_cny));
  assert.equal(await page.locator('[data-role=roi-by-model] tbody tr').count(), roi.by_model.length);
  assert.match(await text('[data-role=roi] [data-role=basis]'), /^输出压缩：/);
  await screenshot('waste-1440x900');
  assertCleanConsole();
});

test('告警 switches a rule, edits a threshold, checks now and shows the history', async () => {
  await open('alerts');
  const rules = (await get('/api/alerts/rules')).rules;
  assert.equal(await page.locator('[data-role=rule-table] tbody tr').count(), 6);
  assert.equal(await text('[data-role=enabled-count]'), '6');

  // The switch reaches the store.
  await page.click('[data-rule="4"] [data-role=enabled]');
  await page.waitForFunction(() => document.querySelector('[data-role=enabled-count]')?.textContent === '5');
  assert.equal((await get('/api/alerts/rules')).rules[3].enabled, 0);

  // A threshold edit; a text that is no number is refused on the page.
  const cacheRule = page.locator('[data-metric=cache_hit_rate]');
  await cacheRule.locator('[data-role=threshold]').fill('');
  await cacheRule.locator('[data-role=save-threshold]').click();
  assert.equal((await get('/api/alerts/rules')).rules[0].threshold, rules[0].threshold);
  await cacheRule.locator('[data-role=threshold]').fill('99.5');
  await cacheRule.locator('[data-role=save-threshold]').click();
  await page.waitForSelector('#toasts :text("已保存：缓存命中率过低")');
  await settle();
  assert.equal((await get('/api/alerts/rules')).rules[0].threshold, 99.5);

  // 立即检查: the rules that hold land in the history; the cache rule, with
  // fewer calls than it judges from, stays silent even at 99.5%.
  const before = (await get('/api/alerts/history')).history.length;
  await page.click('[data-role=check]');
  await page.waitForSelector('[data-role=check-message]:not(:empty)');
  await settle();
  const history = (await get('/api/alerts/history')).history;
  assert.ok(history.length > before);
  assert.match(await text('[data-role=check-message]'), /^检查完成：\d+ 条新的告警。/);
  assert.doesNotMatch(await text('[data-role=check-message]'), /缓存命中率/);
  assert.equal(await text('[data-role=minimum]', cacheRule), '至少 20 次调用后才判断');
  assert.equal(await page.locator('[data-role=history] tbody tr').count(), history.length);
  assert.equal(await text('[data-role=history] tbody tr [data-role=message]'), history[0].message);
  const summary = await get('/api/alerts/summary');
  assert.equal(await text('[data-role=recent-count]'), exact(summary.recent_fired_count));

  // Put the rules back for the other tests.
  await s.apiRequest(service.url, 'PATCH', '/api/alerts/rules/4', { enabled: true });
  await s.apiRequest(service.url, 'PATCH', '/api/alerts/rules/1', { threshold: rules[0].threshold });
  await screenshot('alerts-1440x900');
  assertCleanConsole();
});

test('厂商与模型 shows vendors, the regional comparison, a searchable model table and a model detail', async () => {
  const [summary, comparison, models] = await Promise.all([get('/api/vendors/summary'), get('/api/vendors/regional-comparison'), get('/api/models?sort=tokens&limit=200')]);
  await open('vendors');
  const vendorRows = page.locator('[data-role=vendor-table] tbody tr');
  assert.equal(await vendorRows.count(), summary.vendors.length);
  for (let i = 0; i < summary.vendors.length; i++) {
    assert.equal(await vendorRows.nth(i).getAttribute('data-vendor'), summary.vendors[i].vendor);
    assert.equal(await text('[data-col=bill]', vendorRows.nth(i)), yuan(summary.vendors[i].bill_cost_cny));
    assert.equal(await text('[data-col=cost]', vendorRows.nth(i)), yuan(summary.vendors[i].cost_cny));
  }
  assert.equal(await text('[data-role=domestic-pct]'), `${summary.region_summary.domestic.pct.toFixed(1)}%`);
  assert.equal(await text('[data-role=insight]'), `结论 ${comparison.insight}`);

  const modelRows = page.locator('[data-role=model-table] tbody tr');
  assert.equal(await modelRows.count(), models.count);
  assert.equal(await modelRows.first().getAttribute('data-model'), models.models[0].model);
  await page.selectOption('[data-role=sort]', 'name');
  await settle();
  const byName = await get('/api/models?sort=name&limit=200');
  assert.equal(await modelRows.first().getAttribute('data-model'), byName.models[0].model);
  await page.fill('[data-role=search]', 'DEEP');
  await page.waitForFunction(() => document.querySelectorAll('[data-role=model-table] tbody tr').length === 1);
  assert.equal(await modelRows.first().getAttribute('data-model'), 'deepseek-chat');

  await page.click('[data-model=deepseek-chat] [data-role=open-model]');
  await settle();
  const [detail, life] = await Promise.all([get('/api/models/deepseek-chat'), get('/api/models/deepseek-chat/lifecycle')]);
  assert.equal(await text('[data-role=detail-name]'), `deepseek-chat ${detail.governance_tags.map((t) => t.label).join('')}`);
  await assertTokens(page.locator('[data-role=detail-tokens]'), detail.total_tokens);
  assert.equal(await text('[data-role=detail-cost]'), yuan(detail.cost_cny));
  assert.equal(await text('[data-role=model-lifecycle] [data-kpi=status] .kpi-value'), life.governance_status);
  const chart = await page.evaluate(() => {
    const c = window.Chart.getChart(document.querySelector('[data-role=detail] canvas'));
    return { input: c.data.datasets[0].data, events: c.data.datasets[2].data };
  });
  assert.deepEqual(chart.input, detail.trend.map((d) => d.input));
  assert.deepEqual(chart.events, detail.trend.map((d) => d.events));
  await screenshot('vendors-1440x900');
  assertCleanConsole();
});

test('数据源 shows each platform as the API does, resyncs, handles demo data and lists the tools in the sidebar', async () => {
  const log = path.join(dataDir, '.claude', 'projects', 'p', 'session.jsonl');
  fs.mkdirSync(path.dirname(log), { recursive: true });
  fs.writeFileSync(
    log,
    JSON.stringify({ requestId: 'r-ui', timestamp: '2026-12-01T09:00:00Z', message: { id: 'm-ui', model: 'claude-sonnet-4-6', usage: { input_tokens: 1200, output_tokens: 300 } } }) + '\n',
  );
  await open('sources');
  const coverage = await get('/api/ingest/coverage');
  assert.equal(await page.locator('[data-role=platforms] tbody tr').count(), coverage.platforms.length);
  assert.equal(await text('[data-role=connected] strong'), String(coverage.connected_count));
  for (const p of coverage.platforms) {
    const row = page.locator(`[data-role=platforms] tr[data-source="${p.source}"]`);
    assert.equal(await row.getAttribute('data-status'), p.status, p.source);
    assert.equal((await row.locator('[data-col=events]').innerText()).trim(), exact(p.events), p.source);
    if (p.reason) assert.equal(await text('[data-role=reason]', row), p.reason);
  }
  const discovery = await get('/api/ingest/discover');
  assert.equal(await page.locator('[data-role=findings] tbody tr').count(), discovery.findings.length);

  const nav = await get('/api/ingest/nav-platforms');
  const keys = await page.locator('#tool-nav a').evaluateAll((links) => links.map((a) => a.dataset.tool));
  assert.deepEqual(keys, nav.platforms.map((p) => p.key));

  await page.click('[data-resync=claude]');
  await page.waitForFunction(() => /新增/.test(document.querySelector('[data-source=claude] [data-role=resync-result]')?.textContent || ''));
  assert.match(await text('[data-source=claude] [data-role=resync-result]'), /新增 1 条事件/);
  await settle();
  const after = (await get('/api/ingest/coverage')).platforms.find((p) => p.source === 'claude');
  assert.ok(after.events >= 1);
  assert.equal((await page.locator('tr[data-source=claude] [data-col=events]').innerText()).trim(), exact(after.events));
  await page.click('[data-resync=claude]');
  await page.waitForFunction(() => !document.querySelector('[data-resync=claude]').disabled);
  assert.match(await text('[data-source=claude] [data-role=resync-result]'), /新增 0 条事件/);

  const demo = await get('/api/ingest/demo');
  assert.equal(await page.getAttribute('[data-role=demo-status]', 'data-loaded'), String(demo.loaded));
  await page.click('[data-action=demo-clear]');
  await page.click('#confirm-dialog [data-role=confirm]');
  await page.waitForSelector('[data-role=demo-status][data-loaded=false]');
  assert.equal((await get('/api/ingest/demo')).events, 0);
  await page.click('[data-action=demo-load]');
  await page.waitForSelector('[data-role=demo-status][data-loaded=true]');
  const loaded = await get('/api/ingest/demo');
  assert.ok(loaded.events > 0);
  assert.match(await text('[data-role=demo-status]'), new RegExp(exact(loaded.events)));
  await screenshot('sources');
  assertCleanConsole();
});

test('the sidebar works by keyboard and moves focus to the page heading', async () => {
  await open('overview');
  let reached = false;
  for (let i = 0; i < 8 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate(() => document.activeElement?.dataset.page === 'ledger');
  }
  assert.ok(reached, 'the 账单中心 link is reachable with Tab');
  await page.keyboard.press('Enter');
  // The overview is settled already: wait for the new page before settling.
  await page.waitForFunction(() => document.querySelector('.page')?.dataset.page === 'ledger');
  await settle();
  assert.equal(new URL(page.url()).hash, '#/ledger');
  assert.equal(await page.getAttribute('.nav a[data-page=ledger]', 'aria-current'), 'page');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), '账单中心');
  assertCleanConsole();
});

test('a first start on an empty store shows empty states, not errors', async () => {
  const emptyDir = s.tempDir('abacor-ui-empty-');
  const empty = await s.startService(emptyDir);
  try {
    await page.goto('about:blank');
    await page.goto(`${empty.url}/#/overview`);
    await settle();
    assert.equal(await text('[data-kpi=cost] .kpi-value'), '¥0.00');
    assert.equal(await page.locator('[data-role=demo-badge]').count(), 0);
    assert.match(await text('[data-role=summary] .state-empty'), /还没有用量数据/);
    assert.match(await text('[data-role=trend] .state-empty'), /暂无每日汇总数据/);
    assert.match(await text('[data-role=tools] .state-empty'), /暂无工具用量/);
    await page.click('[data-role=summary] .state-empty a');
    await settle();
    assert.equal(new URL(page.url()).hash, '#/import');

    await page.goto(`${empty.url}/#/ledger`);
    await settle();
    assert.equal(await text('[data-track=log] [data-role=log-estimate]'), '¥0.00');
    assert.match(await text('#vendors .state-empty'), /暂无厂商用量/);
    assert.match(await text('#insights .state-empty'), /暂无洞察/);
    assert.equal(await page.locator('.state-error').count(), 0);

    await page.goto(`${empty.url}/#/optimize`);
    await settle();
    assert.equal(await page.locator('[data-role=by-rule] tbody tr').count(), 7);
    assert.match(await text('#estimate .state-empty'), /暂无工具输出/);
    assert.equal(await page.locator('.state-error').count(), 0);

    for (const name of ['waste', 'alerts', 'vendors']) {
      await page.goto(`${empty.url}/#/${name}`);
      await settle();
      assert.equal(await page.locator('.state-error').count(), 0, name);
    }
    assert.match(await text('#vendors .state-empty'), /暂无用量/);
  } finally {
    assert.equal(await empty.stop(), 0);
    fs.rmSync(emptyDir, { recursive: true, force: true });
  }
  assertCleanConsole();
});

test('every page fits a 1024×700 window without sideways scrolling', async () => {
  await page.setViewportSize({ width: 1024, height: 700 });
  for (const name of ['overview', 'ledger', 'optimize', 'waste', 'alerts', 'vendors', 'settings', 'import', 'sources']) {
    await open(name);
    const size = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
    assert.ok(size.scroll <= size.width, `${name}: page is ${size.scroll}px wide in a ${size.width}px window`);
    assert.ok(await page.isVisible('.nav a[data-page=import]'));
    await screenshot(`${name}-1024x700`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  assertCleanConsole();
});
