// Browser tests of the 智能体 page against the real service: the status as
// the API gives it, a run started with 立即运行 and shown once it ends, the
// run history, the settings form with the clamp, and the latest report
// rendered from Markdown with other tools' text kept as text, and saved as
// a .md file; the layout at 1024×700.

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const s = require('./support');

let dataDir;
let browserDir;
let service;
let context;
let page;
let assertCleanConsole;

const get = (p) => s.apiRequest(service.url, 'GET', p);

async function open() {
  await page.goto('about:blank');
  await page.goto(`${service.url}/#/agent`);
  await s.settlePage(page);
}

before(async () => {
  dataDir = s.tempDir('abacor-ui-agent-data-');
  browserDir = s.tempDir('abacor-ui-agent-browser-');
  service = await s.startService(dataDir);
  context = await s.launchBrowser(browserDir, { acceptDownloads: true });
  page = context.pages()[0] || (await context.newPage());
  assertCleanConsole = s.watchConsole(page);
});

after(() => s.shutDown({ context, service, dirs: [dataDir, browserDir] }));

test('智能体 starts with no run, runs on request and shows the run, its history and its report', async () => {
  s.insertDemoEvents(path.join(dataDir, 'abacor.db'), 3);
  await open();
  assert.equal(await page.getAttribute('.nav a[data-page=agent]', 'aria-current'), 'page');
  assert.equal(await page.innerText('[data-kpi=last-run] .kpi-value'), '尚未运行');
  assert.match(await page.innerText('[data-role=runs-box]'), /还没有运行记录/);
  assert.match(await page.innerText('[data-role=report]'), /暂无智能体运行记录。请先执行「立即运行」。/);
  const status = await get('/api/agent/status');
  assert.equal(await page.getAttribute('[data-role=interval]', 'data-value'), String(status.interval_seconds));
  assert.equal(await page.innerText('[data-role=watch]'), `${status.watch.online} / ${status.watch.total}`);

  await page.click('[data-role=run]');
  await page.waitForFunction(() => /^运行完成：/.test(document.querySelector('[data-role=run-message]')?.textContent || ''), null, { timeout: 60000 });
  await s.settlePage(page);
  const runs = (await get('/api/agent/runs')).runs;
  assert.equal(runs.length, 1);
  assert.equal(runs[0].status, 'ok');
  assert.equal(await page.innerText('[data-role=run-message]'), `运行完成：${runs[0].summary}`);
  const rows = page.locator('[data-role=runs] tbody tr');
  assert.equal(await rows.count(), 1);
  assert.equal(await rows.first().getAttribute('data-id'), String(runs[0].id));
  assert.equal(await rows.first().locator('[data-role=summary]').innerText(), runs[0].summary);
  assert.equal(await page.getAttribute('[data-role=run-status]', 'data-value'), 'ok');
  assert.equal(await page.innerText('[data-role=runs-today]'), '1');
  assert.match(await page.innerText('[data-role=actions-run]'), new RegExp(runs[0].summary));

  // The report: headings drawn from the Markdown the API serves.
  const report = page.locator('[data-role=report]');
  assert.equal(await report.locator('h1').innerText(), '衡筹智能体运行报告');
  assert.deepEqual(await report.locator('h2').allInnerTexts(), ['浪费诊断', 'RTK 优化潜力', '行动清单']);
  assert.match(await report.innerText(), new RegExp(`摘要: ${runs[0].summary}`));
  // The run's time in the reader's zone with the zone named, the trigger in words.
  assert.match(await report.innerText(), /运行时间: \d{4}-\d{2}-\d{2} \d{2}:\d{2}（UTC[+−]\d{2}:\d{2}）/);
  assert.match(await report.innerText(), /触发方式: 手动/);
  assert.doesNotMatch(await report.innerText(), /\bAgent\b|周报|T\d\d:\d\d:\d\d|manual/);
  await s.screenshotPage(page, 'agent-1440x900');
  assertCleanConsole();
});

test('智能体 report keeps markup from findings as text and downloads as .md', async () => {
  // A run whose findings carry markup, as a model name from another tool's file could.
  const findings = JSON.stringify({ diagnoses: [{ category: '<img src=x onerror="window.__pwned=1">模型', description: '<script>window.__pwned=2</script>', wasted_tokens: 1234567, recommendation: '[点我](javascript:alert(1))' }] });
  const sql = `INSERT INTO agent_runs (started_at, finished_at, status, trigger, findings_json, actions_json, summary) VALUES ('2026-12-15T08:00:00.000001+00:00', '2026-12-15T08:00:01.000001+00:00', 'ok', 'manual', '${findings.replace(/'/g, "''")}', '[]', '注入测试');`;
  execFileSync('sqlite3', ['-cmd', '.timeout 30000', path.join(dataDir, 'abacor.db'), sql]);
  await open();
  const report = page.locator('[data-role=report]');
  assert.equal(await report.locator('h3').innerText(), '<img src=x onerror="window.__pwned=1">模型');
  assert.equal(await report.locator('img, script').count(), 0);
  assert.equal(await report.locator('a[href^="javascript"]').count(), 0);
  assert.match(await report.innerText(), /浪费估算: 1,234,567 tokens/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-role=download]')]);
  assert.match(download.suggestedFilename(), /^abacor-agent-report-\d{4}-\d{2}-\d{2}\.md$/);
  const saved = fs.readFileSync(await download.path(), 'utf8');
  const served = await fetch(`${service.url}/api/agent/report`).then((r) => r.text());
  assert.equal(saved, served);
  assertCleanConsole();
});

test('智能体 settings reach the store, with the interval clamped and a bad value refused', async () => {
  await open();
  await page.uncheck('[data-role=enabled-input]');
  await page.fill('[data-role=interval-input]', '5');
  await page.click('[data-role=save-config]');
  await page.waitForSelector('[data-role=config-message].form-message-ok');
  assert.equal(await page.innerText('[data-role=config-message]'), '设置已保存：间隔已调整为 60 秒。');
  let status = await get('/api/agent/status');
  assert.equal(status.auto_enabled, false);
  assert.equal(status.interval_seconds, 60);
  assert.equal(await page.inputValue('[data-role=interval-input]'), '60');
  await s.settlePage(page);
  assert.equal(await page.innerText('[data-role=enabled]'), '已关闭');

  await page.fill('[data-role=interval-input]', '');
  await page.click('[data-role=save-config]');
  assert.equal(await page.innerText('[data-role=config-message]'), '运行间隔必须是整数秒');

  await page.check('[data-role=enabled-input]');
  await page.fill('[data-role=interval-input]', '600');
  await page.click('[data-role=save-config]');
  await page.waitForSelector('[data-role=config-message].form-message-ok');
  status = await get('/api/agent/status');
  assert.equal(status.auto_enabled, true);
  assert.equal(status.interval_seconds, 600);
  assertCleanConsole();
});

test('智能体 fits a 1024×700 window without sideways scrolling', async () => {
  await page.setViewportSize({ width: 1024, height: 700 });
  await open();
  const size = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
  assert.ok(size.scroll <= size.width, `page is ${size.scroll}px wide in a ${size.width}px window`);
  await s.screenshotPage(page, 'agent-1024x700');
  assertCleanConsole();
});
