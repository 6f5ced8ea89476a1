// Browser tests of the API 连接 page against the real service and a
// stand-in vendor API on a loopback port (OpenAI-compatible with the
// DeepSeek balance and usage calls, and an Ark address that refuses the key):
// creating from a preset, the key never shown again, test / sync / balance
// results with hints, editing, sync of all, the balance timer settings and
// its run, deletion after confirmation, and the layout at 1024×700.

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const s = require('./support');

const KEY = 'sk-browser-secret-9f8e7d6c5b4a';
const ARK_KEY = 'ark-browser-secret-0a1b2c3d4e';

let dataDir;
let browserDir;
let vendor;
let service;
let context;
let page;

const get = (p) => s.apiRequest(service.url, 'GET', p);

// A stand-in vendor API that records what it was sent.
async function startVendor() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const url = req.url.split('?')[0];
      const json = (status, data) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(data));
      };
      if (url === '/deepseek/v1/models') return json(200, { object: 'list', data: [{ id: 'deepseek-chat' }, { id: 'deepseek-reasoner' }] });
      if (url === '/deepseek/user/balance') return json(200, { is_available: true, balance_infos: [{ currency: 'CNY', total_balance: '88.80', granted_balance: '0', topped_up_balance: '88.80' }] });
      if (url === '/deepseek/v1/usage') return json(200, { data: [{ date: '2026-06-01', model: 'deepseek-chat', input_tokens: 1000, output_tokens: 200, cost: 0.5 }] });
      if (url === '/ark.volces.com/api/v3/chat/completions') return json(401, { error: { message: `invalid key ${ARK_KEY}` } });
      return json(404, { error: 'not found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

async function open() {
  await page.goto('about:blank');
  await page.goto(`${service.url}/#/connections`);
  await settle();
}

async function settle() {
  await page.waitForSelector('.page h1');
  await page.waitForFunction(() => !document.querySelector('.state-loading, [aria-busy="true"]'), null, { timeout: 30000 });
}

let assertCleanConsole;

async function screenshot(name) {
  fs.mkdirSync(s.SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(s.SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

// No key in the page, the API's answers or the store's key column as text.
async function assertNoKeyShown() {
  const html = await page.content();
  const list = JSON.stringify(await get('/api/connections'));
  for (const key of [KEY, ARK_KEY]) {
    assert.ok(!html.includes(key), 'the page shows a key');
    assert.ok(!list.includes(key), 'the API answers a key');
  }
  assert.ok(!list.includes('api_key_encrypted'));
  assert.equal(await page.inputValue('[data-role=key]'), '');
}

async function card(name) {
  return page.locator('.conn-card', { has: page.locator('.conn-name', { hasText: name }) });
}

before(async () => {
  dataDir = s.tempDir('abacor-ui-conn-data-');
  browserDir = s.tempDir('abacor-ui-conn-browser-');
  vendor = await startVendor();
  service = await s.startService(dataDir, { NO_PROXY: '127.0.0.1', no_proxy: '127.0.0.1' });
  context = await s.launchBrowser(browserDir);
  page = context.pages()[0] || (await context.newPage());
  assertCleanConsole = s.watchConsole(page);
});

after(async () => {
  await s.shutDown({
    context,
    service,
    dirs: [dataDir, browserDir],
    checkLog: (log) => assert.ok(!log.includes(KEY) && !log.includes(ARK_KEY), 'the service log holds a key'),
  });
  if (vendor) await vendor.close();
});

test('API 连接: a preset connection is created, tested, synced and its balance read; the key is never shown', async () => {
  await open();
  assert.match(await page.locator('#connections .state-empty').innerText(), /还没有 API 连接/);
  await page.click('.nav a[data-page=connections]');
  assert.equal(await page.getAttribute('.nav a[data-page=connections]', 'aria-current'), 'page');

  assert.ok(!(await page.isVisible('[data-role=connection-form] [data-action=cancel-edit]')));
  await page.click('[data-preset=deepseek]');
  assert.equal(await page.inputValue('[data-role=openai]'), 'https://api.deepseek.com');
  assert.equal(await page.inputValue('[data-role=model]'), 'deepseek-chat');
  await page.fill('[data-role=openai]', `${vendor.url}/deepseek`);
  await page.fill('[data-role=name]', '深度求索主账号');
  await page.fill('[data-role=key]', KEY);
  await page.click('[data-role=connection-form] button[type=submit]');
  await page.waitForSelector('.conn-card');
  await settle();
  assert.match(await page.locator('#connection-form .form-message').innerText(), /已添加「深度求索主账号」/);

  const [stored] = (await get('/api/connections')).connections;
  assert.equal(stored.vendor_key, 'deepseek');
  assert.equal(stored.region, 'domestic');
  assert.equal(stored.has_api_key, true);
  const group = page.locator('.conn-group[data-vendor=deepseek]');
  assert.equal(await group.getAttribute('data-region'), 'domestic');
  assert.ok((await group.locator('.vendor-icon').innerText()).trim().length > 0);
  assert.equal((await group.locator('[data-role=key-state]').innerText()).trim(), '密钥已保存');
  await assertNoKeyShown();

  const c = await card('深度求索主账号');
  await c.locator('[data-action=test]').click();
  await c.locator('[data-role=result][data-kind=test]').waitFor();
  assert.equal(await c.locator('[data-role=result]').getAttribute('data-ok'), 'true');
  assert.match(await c.locator('[data-role=result-models]').innerText(), /可用模型 2 个：deepseek-chat、deepseek-reasoner/);
  assert.match(await c.locator('[data-role=result-balance]').innerText(), /¥88\.80/);
  const sent = vendor.requests.find((r) => r.url === '/deepseek/v1/models');
  assert.equal(sent.headers.authorization, `Bearer ${KEY}`);

  await c.locator('[data-action=sync]').click();
  await c.locator('[data-role=result][data-kind=sync]').waitFor();
  assert.match(await c.locator('[data-role=result-records]').innerText(), /写入 1 条用量记录（来源 usage）/);
  assert.ok(vendor.requests.some((r) => r.url.startsWith('/deepseek/v1/usage?start_date=')));

  await c.locator('[data-action=balance]').click();
  await c.locator('[data-role=result][data-kind=balance]').waitFor();
  assert.match(await c.locator('[data-role=result-head]').innerText(), /余额已更新/);
  assert.equal(await c.locator('[data-role=balance]').getAttribute('data-value'), '88.8');
  await assertNoKeyShown();
  await screenshot('connections');
  assertCleanConsole();
});

test('API 连接: an Ark key that is refused shows the hint; editing keeps the stored key; errors read in words', async () => {
  await open();
  await page.click('[data-preset=volcengine_online]');
  await page.fill('[data-role=openai]', `${vendor.url}/ark.volces.com/api/v3`);
  await page.fill('[data-role=name]', '方舟');
  await page.fill('[data-role=key]', ARK_KEY);
  await page.click('[data-role=connection-form] button[type=submit]');
  await page.waitForSelector('.conn-group[data-vendor=volcengine]');
  await settle();

  const c = await card('方舟');
  await c.locator('[data-action=test]').click();
  await c.locator('[data-role=result][data-kind=test]').waitFor();
  assert.equal(await c.locator('[data-role=result]').getAttribute('data-ok'), 'false');
  assert.match(await c.locator('[data-role=result-error]').innerText(), /HTTP 401/);
  assert.match(await c.locator('[data-role=result-hint]').innerText(), /当前为在线推理地址 \/api\/v3。若已订阅 Coding Plan，请改用 https:\/\/ark\.cn-beijing\.volces\.com\/api\/coding\/v3/);
  assert.match(await c.locator('[data-role=result-detail]').innerText(), /invalid key \*\*\*/);
  const probe = vendor.requests.find((r) => r.url === '/ark.volces.com/api/v3/chat/completions');
  assert.deepEqual(JSON.parse(probe.body), { model: 'doubao-seed-2.0', messages: [{ role: 'user', content: 'ping' }], max_tokens: 1 });

  // Edit: rename and switch off, leaving the key field empty.
  await c.locator('[data-action=edit]').click();
  assert.match(await page.locator('[data-role=form-title]').innerText(), /编辑连接「方舟」/);
  assert.equal(await page.getAttribute('[data-role=key]', 'placeholder'), '已保存，留空则不修改');
  await page.fill('[data-role=name]', '方舟（停用）');
  await page.uncheck('[data-role=active]');
  await page.click('[data-role=connection-form] button[type=submit]');
  await page.waitForSelector('.conn-name:text("方舟（停用）")');
  await settle();
  const edited = (await get('/api/connections')).connections.find((x) => x.name === '方舟（停用）');
  assert.equal(edited.is_active, 0);
  assert.equal(edited.has_api_key, true);

  // Edit the address without entering the key again: the stored key is
  // cleared (it belongs to the old address), and the form says so.
  await (await card('方舟（停用）')).locator('[data-action=edit]').click();
  await page.fill('[data-role=openai]', `${vendor.url}/elsewhere/v1`);
  await page.click('[data-role=connection-form] button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#connection-form .form-message-warn'));
  assert.match(await page.locator('#connection-form .form-message').innerText(), /接口地址已更改，原 API 密钥已清除，请重新输入 API 密钥/);
  await settle();
  const moved = (await get('/api/connections')).connections.find((x) => x.name === '方舟（停用）');
  assert.equal(moved.has_api_key, false);

  // Neither address: the service's refusal is shown in words.
  await page.fill('[data-role=name]', '无地址');
  await page.fill('[data-role=model]', 'gpt-4o');
  await page.fill('[data-role=key]', 'sk-nothing-here');
  await page.click('[data-role=connection-form] button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#connection-form .form-message-error'));
  assert.equal(await page.locator('#connection-form .form-message').innerText(), '保存失败：请求无效（HTTP 400）：至少填写 OpenAI 兼容地址或 Anthropic 兼容地址之一');
  assert.equal(await page.inputValue('[data-role=key]'), '');
  await assertNoKeyShown();
  assertCleanConsole([400]);
});

test('API 连接: sync of all, balance timer settings and a run on request, deletion after confirmation', async () => {
  await open();
  await page.click('[data-action=sync-all]');
  await page.waitForFunction(() => /全部同步完成/.test(document.querySelector('#connections .form-message')?.textContent || ''));
  assert.match(await page.locator('#connections .form-message').innerText(), /全部同步完成：1 个连接，1 个成功。/);

  await page.fill('[data-role=interval]', '2000');
  await page.click('[data-role=balance-config] button[type=submit]');
  assert.match(await page.locator('#balance-sync .form-message').innerText(), /间隔须为 0–1440/);
  await page.fill('[data-role=interval]', '15');
  await page.fill('[data-role=timeout]', '7');
  await page.uncheck('[data-role=auto]');
  await page.click('[data-role=balance-config] button[type=submit]');
  await page.waitForFunction(() => /已保存/.test(document.querySelector('#balance-sync .form-message')?.textContent || ''));
  const config = await get('/api/connections/balance-sync/config');
  assert.equal(config.interval_minutes, 15);
  assert.equal(config.timeout_seconds, 7);
  assert.equal(config.auto_enabled, false);

  await page.click('[data-action=run-balance]');
  await page.waitForFunction(() => /余额同步完成/.test(document.querySelector('#balance-sync .form-message')?.textContent || ''));
  assert.match(await page.locator('[data-role=last-run]').innerText(), /共 1 个连接，成功 1，失败 0（超时 7 秒）/);
  assert.match(await page.locator('[data-role=balance-results]').innerText(), /深度求索主账号\s+成功\s+¥88\.80/);

  const c = await card('深度求索主账号');
  await c.locator('[data-action=delete]').click();
  await page.click('#confirm-dialog [data-role=cancel]');
  assert.equal((await get('/api/connections')).count, 2);
  await c.locator('[data-action=delete]').click();
  await page.click('#confirm-dialog [data-role=confirm]');
  await page.waitForFunction(() => /已删除/.test(document.querySelector('#connections .form-message')?.textContent || ''));
  assert.equal(await page.locator('#connections .form-message').innerText(), "连接 '深度求索主账号' 已删除");
  assert.equal((await get('/api/connections')).count, 1);
  assertCleanConsole();
});

test('API 连接 fits a 1024×700 window without sideways scrolling', async () => {
  await page.setViewportSize({ width: 1024, height: 700 });
  await open();
  const size = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
  assert.ok(size.scroll <= size.width, `page is ${size.scroll}px wide in a ${size.width}px window`);
  await screenshot('connections-1024x700');
  await page.setViewportSize({ width: 1440, height: 900 });
  assertCleanConsole();
});
