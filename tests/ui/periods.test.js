// Browser tests of the period control and the daily cost chart, with a
// service of their own on a store holding calls of three tools today, in the
// last days and two months back: 总览 opens on 本月 the first time, every
// summing call of the five pages carries the chosen period, the figures and
// captions follow the choice, the choice outlives a reload and a page change,
// the chart draws a series per tool or per vendor with the budget's daily
// pace, an empty period and a reversed custom range are told in words.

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
let requests = [];
// Whether the routes that sum events already honour a period (the server
// side of periods); until then they answer all-time figures without a
// `period` key, and the assertions that need it are skipped.
let periodsServed = false;

const get = (p) => s.apiRequest(service.url, 'GET', p);
const yuan = (v) => '¥' + v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const exact = (n) => n.toLocaleString('en-US');

// Calls of claude, cursor and continue today, yesterday, three days ago and
// in the month before last (never inside 本月, 近 7 天 or 近 30 天).
const USAGE = [
  { source: 'claude', timestamp: s.daysAgo(0, 0), model: 'claude-sonnet-4-6', input_tokens: 500000, output_tokens: 30000, cache_hit: 1 },
  { source: 'cursor', timestamp: s.daysAgo(0, 0), model: 'gpt-4o', input_tokens: 200000, output_tokens: 10000, cache_hit: 0 },
  { source: 'claude', timestamp: s.daysAgo(1, 12), model: 'claude-opus-4-8', input_tokens: 90000, output_tokens: 12000, cache_hit: 0 },
  { source: 'continue', timestamp: s.daysAgo(3, 15), model: 'deepseek-chat', input_tokens: 900000, output_tokens: 40000, cache_hit: 1 },
  { source: 'cursor', timestamp: s.daysAgo(62, 9), model: 'deepseek-chat', input_tokens: 1500000, output_tokens: 70000, cache_hit: 0 },
  { source: 'claude', timestamp: s.daysAgo(70, 9), model: 'claude-sonnet-4-6', input_tokens: 300000, output_tokens: 20000, cache_hit: 0 },
];
// The tools' names as the pages show them.
const TOOL_NAMES = { claude: 'Claude Code', cursor: 'Cursor', continue: 'Continue' };

async function text(selector, root = page) {
  return (await root.locator(selector).first().innerText()).trim();
}

// The query of the last request the page sent to `pathName`, as an object.
function lastQuery(pathName) {
  const hits = requests.filter((u) => u.pathname === pathName);
  assert.ok(hits.length, `the page asked ${pathName}`);
  return Object.fromEntries(hits[hits.length - 1].searchParams);
}

function forget() {
  requests = [];
}

async function choose(key) {
  forget();
  await page.locator(`[data-role=period] label:has(input[data-period="${key}"])`).click();
  await s.settlePage(page);
}

async function checkedPeriod() {
  return page.locator('[data-role=period] input:checked').getAttribute('value');
}

// The cost chart's datasets as Chart.js holds them.
function chartSeries() {
  return page.evaluate(() => {
    const chart = window.Chart.getChart(document.querySelector('[data-role=cost-chart] canvas'));
    return chart.data.datasets.map((d) => ({ key: d.key, label: d.label, type: d.type || 'bar', data: d.data }));
  });
}

// The summary cards and the tools' table equal the route's answer for the
// same parameters, and each caption names the answer's period.
async function assertOverview(query) {
  const [summary, byTool] = await Promise.all([get(`/api/dashboard/summary${query}`), get(`/api/dashboard/by-tool${query}`)]);
  assert.equal(await text('[data-kpi=events] .kpi-value'), exact(summary.total_events));
  assert.equal(await text('[data-kpi=cost] [data-role=bill-estimate]'), yuan(summary.bill_cost_cny));
  const rows = Array.isArray(byTool) ? byTool : byTool.tools;
  const shown = page.locator('[data-role=by-tool] tbody tr');
  assert.equal(await shown.count(), rows.length);
  for (let i = 0; i < rows.length; i++) {
    assert.equal(await shown.nth(i).getAttribute('data-source'), rows[i].source);
    assert.equal(await text('[data-col=bill]', shown.nth(i)), yuan(rows[i].bill_cost_cny));
  }
  const label = summary.period ? summary.period.label : '全部时间';
  assert.equal(await text('[data-role=summary] [data-role=period-caption]'), label);
  assert.equal(await text('[data-role=tools] [data-role=period-caption]'), label);
  assert.equal(await text('[data-role=trend] [data-role=period-caption]'), label);
  return summary;
}

before(async () => {
  dataDir = s.tempDir('abacor-ui-periods-data-');
  browserDir = s.tempDir('abacor-ui-periods-browser-');
  service = await s.startService(dataDir);
  const uploaded = await s.uploadFile(service.url, 'manual', 'usage.json', JSON.stringify(USAGE));
  assert.equal(uploaded.events_imported, USAGE.length);
  periodsServed = Boolean((await get('/api/dashboard/summary?period=today')).period);
  context = await s.launchBrowser(browserDir, { periodChoice: null });
  page = context.pages()[0] || (await context.newPage());
  assertCleanConsole = s.watchConsole(page);
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/')) requests.push(url);
  });
});

after(async () => {
  await s.shutDown({ context, service, dirs: [dataDir, browserDir] });
});

test('总览 opens on 本月, asks every route for the chosen period and shows its figures', async () => {
  await page.goto(`${service.url}/#/overview`);
  await s.settlePage(page);
  assert.equal(await checkedPeriod(), 'month', '本月 before the user chose anything');
  for (const route of ['/api/dashboard/summary', '/api/dashboard/by-day', '/api/dashboard/by-tool']) assert.deepEqual(lastQuery(route), { period: 'month' });
  assert.deepEqual(lastQuery('/api/pricing/daily'), { by: 'source', period: 'month' });
  const month = await get('/api/pricing/daily?period=month');
  assert.equal(await text('[data-role=daily-cost] [data-role=period-caption]'), month.period.label);
  await assertOverview('?period=month');

  await choose('all');
  for (const route of ['/api/dashboard/summary', '/api/dashboard/by-day', '/api/dashboard/by-tool']) assert.deepEqual(lastQuery(route), {}, `${route} asked for all time`);
  assert.deepEqual(lastQuery('/api/pricing/daily'), { by: 'source', period: '30d' }, 'the chart of all time covers 30 days');
  const last30 = await get('/api/pricing/daily?period=30d');
  assert.equal(await text('[data-role=daily-cost] [data-role=period-caption]'), `${last30.period.label} · 选择“全部”时图表显示近 30 天`);
  const all = await assertOverview('');
  assert.equal(all.total_events, USAGE.length);
  assert.equal(await text('[data-role=summary] [data-role=period-caption]'), '全部时间');

  // By keyboard: from 全部 the arrow key moves to 自定义, which applies nothing
  // until its dates are given; a click on 今天 applies at once.
  await page.locator('[data-role=period] input[data-period=all]').focus();
  forget();
  await page.keyboard.press('ArrowRight');
  assert.equal(await checkedPeriod(), 'custom');
  assert.ok(await page.locator('[data-role=period-since]').isVisible());
  assert.deepEqual(requests, [], 'choosing 自定义 asks nothing before its dates');
  await choose('today');
  assert.ok(await page.locator('[data-role=period-custom]').isHidden());
  for (const route of ['/api/dashboard/summary', '/api/dashboard/by-day', '/api/dashboard/by-tool']) assert.deepEqual(lastQuery(route), { period: 'today' });
  const today = await assertOverview('?period=today');
  const daily = await get('/api/pricing/daily?period=today');
  assert.equal(await text('[data-role=daily-cost] [data-role=period-caption]'), daily.period.label);
  assert.equal(daily.days.length, 1);
  if (periodsServed) {
    assert.equal(today.total_events, 2, 'the two calls of today');
    assert.match(today.period.label, /^今天/);
  }
  assertCleanConsole();
});

test('the chart stacks one series per tool, or per vendor, with the budget\'s daily pace', async () => {
  // Arrow keys in quick turn from 今天 (each choice applies at once): the
  // figures drawn are those of the last one, 近 7 天.
  await choose('today');
  await page.locator('[data-role=period] input[data-period=today]').focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowLeft');
  await s.settlePage(page);
  assert.equal(await checkedPeriod(), '7d');
  assert.equal(await text('[data-role=daily-cost] [data-role=period-caption]'), (await get('/api/pricing/daily?period=7d')).period.label);
  const bySource = await get('/api/pricing/daily?period=7d&by=source');
  assert.deepEqual(bySource.series.map((x) => x.key).sort(), ['claude', 'continue', 'cursor'], 'three tools called in the last 7 days');
  let series = await chartSeries();
  const bars = series.filter((x) => x.type === 'bar');
  assert.deepEqual(bars.map((x) => x.label), bySource.series.map((x) => TOOL_NAMES[x.key]));
  assert.deepEqual(bars.map((x) => x.data), bySource.series.map((x) => x.values));
  const pace = series.filter((x) => x.type === 'line');
  if (bySource.daily_budget_cny > 0) {
    assert.equal(pace.length, 1);
    assert.deepEqual(pace[0].data, bySource.days.map(() => bySource.daily_budget_cny));
  } else {
    assert.equal(pace.length, 0, 'no pace line without a budget');
  }
  assert.equal(await text('[data-role=cost-total-cny]'), yuan(bySource.total_cny));

  forget();
  await page.locator('[data-role=cost-by] label:has(input[data-by=vendor])').click();
  await s.settlePage(page);
  assert.deepEqual(lastQuery('/api/pricing/daily'), { by: 'vendor', period: '7d' });
  const byVendor = await get('/api/pricing/daily?period=7d&by=vendor');
  series = (await chartSeries()).filter((x) => x.type === 'bar');
  assert.deepEqual(series.map((x) => x.label), byVendor.series.map((x) => x.key));
  assert.notDeepEqual(series.map((x) => x.label).sort(), bars.map((x) => x.label).sort());
  assert.ok(series.some((x) => x.label === 'Anthropic'), 'Claude models are Anthropic\'s');
  assert.equal(requests.filter((u) => u.pathname === '/api/dashboard/summary').length, 0, 'switching the chart reloads only the chart');
  await page.locator('[data-role=cost-by] label:has(input[data-by=source])').click();
  await s.settlePage(page);
  assertCleanConsole();
});

test('a custom range: a reversed one is refused in words, one without calls shows the empty chart', async () => {
  await choose('today');
  await page.locator('[data-role=period] label:has(input[data-period=custom])').click();
  forget();
  await page.fill('[data-role=period-since]', '2026-03-10');
  await page.fill('[data-role=period-until]', '2026-03-01');
  await page.locator('[data-role=period-until]').press('Enter');
  assert.equal(await text('[data-role=period-error]'), '开始日期晚于结束日期');
  assert.equal(await page.locator('[data-role=period-error]').getAttribute('role'), 'alert');
  assert.deepEqual(requests, [], 'nothing asked for a reversed range');
  assert.equal(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), s.PERIOD_STORAGE_KEY)).key, 'today', 'the stored choice stays');
  assert.match((await context.cookies(service.url)).find((c) => c.name === s.PERIOD_STORAGE_KEY).value, /today/);
  // The service refuses the same range with the same words.
  await assert.rejects(get('/api/pricing/daily?since=2026-03-10&until=2026-03-01'), /HTTP 422.*开始日期晚于结束日期/);

  await page.fill('[data-role=period-since]', '2020-03-01');
  await page.fill('[data-role=period-until]', '2020-03-07');
  await page.locator('[data-role=period-apply]').click();
  await s.settlePage(page);
  assert.equal(await text('[data-role=period-error]').catch(() => ''), '');
  assert.deepEqual(lastQuery('/api/dashboard/summary'), { since: '2020-03-01', until: '2020-03-07' });
  assert.deepEqual(lastQuery('/api/pricing/daily'), { by: 'source', since: '2020-03-01', until: '2020-03-07' });
  assert.equal(await text('[data-role=daily-cost] [data-role=period-caption]'), (await get('/api/pricing/daily?since=2020-03-01&until=2020-03-07')).period.label);
  assert.equal(await text('[data-role=daily-cost] .state-empty'), '这个时间段内没有调用，没有可画的每日账单估算。');
  if (periodsServed) {
    assert.equal(await text('[data-kpi=events] .kpi-value'), '0');
    assert.match(await text('[data-role=summary] .state-empty'), /^这个时间段内没有用量事件/);
  }
  await s.screenshotPage(page, 'periods-custom-empty-1440x900');
  assertCleanConsole();
});

test('the choice outlives a reload and a page change, and every page asks for it', async () => {
  await choose('today');
  forget();
  await page.reload();
  await s.settlePage(page);
  assert.equal(await checkedPeriod(), 'today');
  assert.deepEqual(lastQuery('/api/dashboard/summary'), { period: 'today' });
  await s.screenshotPage(page, 'periods-overview-1440x900');

  const pages = {
    ledger: ['/api/ledger/summary', '/api/ledger/insights'],
    vendors: ['/api/vendors/summary', '/api/models'],
    waste: ['/api/analysis/waste', '/api/analysis/cache', '/api/report/roi'],
    optimize: ['/api/optimize/analyze'],
  };
  for (const [name, routes] of Object.entries(pages)) {
    forget();
    await page.goto(`${service.url}/#/${name}`);
    await s.settlePage(page);
    assert.equal(await checkedPeriod(), 'today', `${name} shows the remembered choice`);
    for (const route of routes) assert.equal(lastQuery(route).period, 'today', `${name} asks ${route} for today`);
    // The first caption of the page names the period of its first route's answer.
    if (name !== 'optimize') {
      const reply = await get(`${routes[0]}?period=today`);
      assert.equal(await text('[data-role=period-caption]'), reply.period ? reply.period.label : '全部时间', `${name}'s caption`);
    }
  }

  // The desktop launcher serves each start on a new port: a service on
  // another port shows the same choice.
  const otherDir = s.tempDir('abacor-ui-periods-other-');
  const other = await s.startService(otherDir);
  try {
    forget();
    await page.goto(`${other.url}/#/overview`);
    await s.settlePage(page);
    assert.notEqual(new URL(other.url).port, new URL(service.url).port);
    assert.equal(await checkedPeriod(), 'today', 'remembered on another port');
    assert.equal(lastQuery('/api/dashboard/summary').period, 'today');
  } finally {
    await s.shutDown({ service: other, dirs: [otherDir] });
  }

  // 账单中心's figures and captions follow the choice.
  await page.goto(`${service.url}/#/ledger`);
  await s.settlePage(page);
  const ledger = await get('/api/ledger/summary?period=today');
  assert.equal(await text('[data-track=log] [data-role=bill-estimate]'), yuan(ledger.totals.bill_cost_cny));
  assert.equal(await text('[data-role=period-caption]'), ledger.period ? ledger.period.label : '全部时间');
  if (periodsServed) {
    const all = await get('/api/ledger/summary');
    assert.ok(ledger.totals.bill_cost_cny < all.totals.bill_cost_cny, 'today costs less than all time');
    assert.equal(await text('[data-role=month-projected]'), yuan(ledger.totals.month_projected_cny), 'this month\'s pace');
  }
  await s.screenshotPage(page, 'periods-ledger-1440x900');
  await choose('all');
  assert.equal(lastQuery('/api/ledger/summary').period, undefined);
  assert.equal(await text('[data-track=log] [data-role=bill-estimate]'), yuan((await get('/api/ledger/summary')).totals.bill_cost_cny));
  assert.equal(await text('[data-role=period-caption]'), '全部时间');
  assertCleanConsole();
});

test('真实配置 sets the time zone the days are counted in', async () => {
  await page.goto(`${service.url}/#/settings`);
  await s.settlePage(page);
  assert.match(await text('[data-role=time-zone-now]'), /本机时区/);
  await page.selectOption('[data-role=time-zone]', '+08:00');
  await page.click('#time-zone button[type=submit]');
  await page.waitForSelector('#time-zone .form-message:has-text("时区已设为 UTC+08:00")');
  assert.deepEqual(await get('/api/settings/time-zone'), { time_zone: '+08:00', label: 'UTC+08:00' });
  assert.match(await text('[data-role=time-zone-now]'), /UTC\+08:00/);
  // The periods are counted in it from now on.
  assert.equal((await get('/api/dashboard/summary?period=today')).period.time_zone, 'UTC+08:00');
  assert.equal((await get('/api/pricing/daily?period=today')).time_zone, 'UTC+08:00');
  // Times are shown in that zone too (the browser runs in UTC), at once and
  // after the app starts again.
  const shown = () =>
    page.evaluate(async () => {
      const f = await import('/js/format.js');
      return [f.dateTime('2026-12-20T20:30:00Z'), f.zoneLabel()];
    });
  assert.deepEqual(await shown(), ['2026-12-21 04:30', 'UTC+08:00']);
  await page.reload();
  await s.settlePage(page);
  assert.deepEqual(await shown(), ['2026-12-21 04:30', 'UTC+08:00']);
  await s.apiRequest(service.url, 'PUT', '/api/settings/time-zone', { time_zone: 'local' });
  await page.reload();
  await s.settlePage(page);
  assert.deepEqual(await shown(), ['2026-12-20 20:30', 'UTC+00:00'], 'the machine\'s zone is the browser\'s');
  assertCleanConsole();
});

test('the control and the chart fit at 1024×700', async () => {
  await page.setViewportSize({ width: 1024, height: 700 });
  try {
    await page.goto(`${service.url}/#/overview`);
    await s.settlePage(page);
    await page.locator('[data-role=period] label:has(input[data-period=custom])').click();
    const widths = await page.evaluate(() => {
      const control = document.querySelector('[data-role=period]').getBoundingClientRect();
      const main = document.querySelector('.page').getBoundingClientRect();
      return { doc: document.documentElement.scrollWidth, view: window.innerWidth, right: control.right, mainRight: main.right };
    });
    assert.ok(widths.doc <= widths.view, `no horizontal scroll (${widths.doc} > ${widths.view})`);
    assert.ok(widths.right <= widths.mainRight, 'the control stays inside the page');
    await s.screenshotPage(page, 'periods-overview-1024x700');
    await page.goto(`${service.url}/#/ledger`);
    await s.settlePage(page);
    await choose('month');
    await s.screenshotPage(page, 'periods-ledger-1024x700');
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
  assertCleanConsole();
});
