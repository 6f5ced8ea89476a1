// Browser tests of several machines on one picture: two services with
// their own stores share a sync folder; on the second, 总览 and 账单中心 offer
// a device choice beside the period whose figures are each device's,
// 数据源 lists both devices with their event counts, and 真实配置 holds the
// sync and team-export settings with their errors in words.

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const s = require('./support');

let dirs = [];
let laptop;
let desktop;
let context;
let page;
let assertCleanConsole;
let requests = [];
let laptopId;

const exact = (n) => n.toLocaleString('en-US');
const call = (source, model, input, output) => ({ source, timestamp: s.daysAgo(1, 10), model, input_tokens: input, output_tokens: output, cache_hit: 0 });
const LAPTOP_USAGE = [call('claude', 'claude-sonnet-4-6', 120000, 8000), call('claude', 'claude-sonnet-4-6', 30000, 2000)];
const DESKTOP_USAGE = [call('cursor', 'gpt-4o', 50000, 4000), call('claude', 'claude-sonnet-4-6', 10000, 500), call('continue', 'deepseek-chat', 7000, 300)];

function lastQuery(pathName) {
  const hits = requests.filter((u) => u.pathname === pathName);
  assert.ok(hits.length, `the page asked ${pathName}`);
  return Object.fromEntries(hits[hits.length - 1].searchParams);
}

async function events() {
  return (await page.locator('[data-kpi=events] .kpi-value').first().innerText()).trim();
}

before(async () => {
  const shared = s.tempDir('abacor-ui-devices-shared-');
  const laptopDir = s.tempDir('abacor-ui-devices-laptop-');
  const desktopDir = s.tempDir('abacor-ui-devices-desktop-');
  const browserDir = s.tempDir('abacor-ui-devices-browser-');
  dirs = [shared, laptopDir, desktopDir, browserDir];
  laptop = await s.startService(laptopDir, { ABACOR_SYNC_DIR: shared });
  desktop = await s.startService(desktopDir, { ABACOR_SYNC_DIR: shared });
  await s.uploadFile(laptop.url, 'manual', 'usage.json', JSON.stringify(LAPTOP_USAGE));
  await s.uploadFile(desktop.url, 'manual', 'usage.json', JSON.stringify(DESKTOP_USAGE));
  laptopId = (await s.apiRequest(laptop.url, 'PUT', '/api/sync/settings', { device_name: '笔记本' })).device.id;
  await s.apiRequest(desktop.url, 'PUT', '/api/sync/settings', { device_name: '台式机' });
  for (const service of [laptop, desktop, laptop]) await s.apiRequest(service.url, 'POST', '/api/sync/run');
  context = await s.launchBrowser(browserDir);
  page = context.pages()[0] || (await context.newPage());
  assertCleanConsole = s.watchConsole(page);
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/')) requests.push(url);
  });
});

after(async () => {
  await s.shutDown({ context, service: desktop, dirs: [] });
  await s.shutDown({ service: laptop, dirs });
});

test('总览 and 账单中心 show all devices, this machine or the other one', async () => {
  await page.goto(`${desktop.url}/#/overview`);
  await s.settlePage(page);
  const select = page.locator('[data-role=device]');
  await select.waitFor({ state: 'visible' });
  assert.deepEqual(await select.locator('option').allInnerTexts(), ['全部设备', '本机（台式机）', '笔记本']);
  assert.equal(await events(), exact(LAPTOP_USAGE.length + DESKTOP_USAGE.length));

  requests = [];
  await select.selectOption(laptopId);
  await s.settlePage(page);
  for (const route of ['/api/dashboard/summary', '/api/dashboard/by-day', '/api/dashboard/by-tool']) assert.equal(lastQuery(route).device, laptopId);
  assert.equal(await events(), exact(LAPTOP_USAGE.length));
  assert.equal(await page.locator('[data-role=by-tool] tbody tr').count(), 1, 'the laptop used one tool');

  await select.selectOption('this');
  await s.settlePage(page);
  assert.equal(await events(), exact(DESKTOP_USAGE.length));
  await s.screenshotPage(page, 'devices-overview');

  // The choice holds on 账单中心, whose bill figures follow it.
  requests = [];
  await page.goto(`${desktop.url}/#/ledger`);
  await s.settlePage(page);
  assert.equal(await page.locator('[data-role=device]').inputValue(), 'this');
  assert.equal(lastQuery('/api/ledger/summary').device, 'this');
  const mine = await s.apiRequest(desktop.url, 'GET', '/api/ledger/summary?device=this');
  const all = await s.apiRequest(desktop.url, 'GET', '/api/ledger/summary');
  assert.notEqual(mine.totals.bill_cost_cny, all.totals.bill_cost_cny);
  assert.ok(page.url().includes('#/ledger'));
  await s.screenshotPage(page, 'devices-ledger');
  assertCleanConsole();
});

test('数据源 lists both devices; 真实配置 holds the sync and export settings', async () => {
  await page.goto(`${desktop.url}/#/sources`);
  await s.settlePage(page);
  const rows = page.locator('[data-role=devices] tbody tr');
  assert.equal(await rows.count(), 2);
  assert.match(await rows.nth(0).innerText(), /台式机[\s\S]*3/);
  assert.match(await page.locator(`[data-role=devices] tr[data-device="${laptopId}"]`).innerText(), /笔记本[\s\S]*2/);
  await s.screenshotPage(page, 'devices-sources');

  await page.goto(`${desktop.url}/#/settings`);
  await s.settlePage(page);
  const folder = page.locator('[data-role=sync-folder]');
  assert.equal(path.basename(await folder.inputValue()).startsWith('abacor-ui-devices-shared-'), true);
  assert.equal(await folder.isDisabled(), true, 'set by ABACOR_SYNC_DIR');
  await page.locator('[data-role=otlp-enabled]').check();
  await page.locator('[data-role=otlp-save]').click();
  await page.locator('[data-role=otlp-message]').filter({ hasText: '开启导出前请填写 OTLP 地址' }).waitFor();
  await page.locator('[data-role=otlp-url]').fill('http://127.0.0.1:9/v1/metrics');
  await page.locator('[data-role=otlp-headers]').fill('Authorization: Bearer k-1');
  await page.locator('[data-role=otlp-save]').click();
  await page.locator('[data-role=otlp-message]').filter({ hasText: '已保存' }).waitFor();
  const otlp = await s.apiRequest(desktop.url, 'GET', '/api/sync/otlp');
  assert.deepEqual([otlp.enabled, otlp.header_names], [true, ['Authorization']]);
  await s.apiRequest(desktop.url, 'PUT', '/api/sync/otlp', { enabled: false });
  await s.screenshotPage(page, 'devices-settings');
});
