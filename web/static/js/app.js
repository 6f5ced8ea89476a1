// The single-page shell: hash routes to pages, the active sidebar entry and
// the service status in the sidebar's foot.

import { api, connection } from './api.js';
import { h, badge } from './ui.js';
import * as overview from './pages/overview.js';
import * as ledger from './pages/ledger.js';
import * as settings from './pages/settings.js';
import * as optimize from './pages/optimize.js';
import * as importPage from './pages/import.js';
import * as sources from './pages/sources.js';
import { refreshNav } from './nav.js';
import { setStoreZone } from './format.js';
import * as connections from './pages/connections.js';
import * as waste from './pages/waste.js';
import * as alerts from './pages/alerts.js';
import * as vendors from './pages/vendors.js';
import * as agent from './pages/agent.js';
import * as accuracy from './pages/accuracy.js';

const PAGES = {
  overview: { title: '总览', module: overview },
  ledger: { title: '账单中心', module: ledger },
  optimize: { title: '优化', module: optimize },
  waste: { title: '浪费诊断', module: waste },
  alerts: { title: '告警', module: alerts },
  accuracy: { title: '准确度', module: accuracy },
  vendors: { title: '厂商与模型', module: vendors },
  agent: { title: '智能体', module: agent },
  settings: { title: '真实配置', module: settings },
  import: { title: '导入', module: importPage },
  sources: { title: '数据源', module: sources },
  connections: { title: 'API 连接', module: connections },
};

const main = document.getElementById('main');
let cleanup = null;
let firstRender = true;
export const service = { readOnly: false };

function currentPage() {
  const name = location.hash.replace(/^#\/?/, '').split(/[/?]/)[0];
  return PAGES[name] ? name : 'overview';
}

function render() {
  const name = currentPage();
  const page = PAGES[name];
  document.title = `${page.title} · 衡筹 Abacor`;
  for (const link of document.querySelectorAll('.nav a')) {
    if (link.dataset.page === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  if (cleanup) {
    try {
      cleanup();
    } catch (e) {
      console.warn(e);
    }
    cleanup = null;
  }
  const root = h('div', { class: `page page-${name}`, dataset: { page: name } });
  main.replaceChildren(offline, root);
  if (service.readOnly) root.append(readOnlyBanner());
  const result = page.module.render(root, { service });
  Promise.resolve(result).then((fn) => {
    if (typeof fn === 'function') {
      if (offline.nextSibling === root) cleanup = fn;
      else fn();
    }
  });
  if (!firstRender) {
    const heading = root.querySelector('h1');
    (heading || main).focus({ preventScroll: true });
    window.scrollTo(0, 0);
  }
  firstRender = false;
}

function readOnlyBanner() {
  return h('div', { class: 'banner banner-warn', role: 'note' }, '当前为只读实例：查看不受影响，修改类操作会被服务拒绝。');
}

// One banner while the service does not answer, with a retry; the sidebar's
// status says the same.
const offline = h(
  'div',
  { class: 'offline-banner', role: 'alert', hidden: true, dataset: { role: 'offline-banner' } },
  h('span', {}, '无法连接到衡筹服务：服务可能已停止或正在重启。页面上的数字暂不更新。'),
  h('button', { type: 'button', class: 'btn btn-small', dataset: { role: 'offline-retry' }, onclick: () => retry() }, '重试'),
);
let retryTimer = null;

function showOffline() {
  offline.hidden = false;
  const box = document.getElementById('service-status');
  box.replaceChildren(h('span', { class: 'status-dot status-bad', 'aria-hidden': 'true' }), h('span', { dataset: { role: 'status-text' } }, '服务未连接'));
  clearTimeout(retryTimer);
  retryTimer = setTimeout(() => loadStatus(), 5000);
}

async function retry() {
  await loadStatus();
  if (connection.online) render();
}

window.addEventListener('abacor:connection', (e) => {
  if (!e.detail.online) {
    showOffline();
    return;
  }
  offline.hidden = true;
  clearTimeout(retryTimer);
  loadStatus();
  render();
});

// The theme: the system's preference until the switch picks one, kept.
const THEME_KEY = 'abacor.theme';
const systemDark = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
function chosenTheme() {
  const stored = localStorage.getItem(THEME_KEY);
  if (stored === 'dark' || stored === 'light') return stored;
  return systemDark && systemDark.matches ? 'dark' : 'light';
}
const themeSwitch = h('button', { type: 'button', class: 'theme-switch', dataset: { role: 'theme-switch' } });
function applyTheme() {
  const theme = chosenTheme();
  document.documentElement.dataset.theme = theme;
  themeSwitch.textContent = theme === 'dark' ? '☀ 切换到浅色' : '☾ 切换到深色';
  themeSwitch.setAttribute('aria-label', theme === 'dark' ? '切换到浅色主题' : '切换到深色主题');
}
themeSwitch.addEventListener('click', () => {
  localStorage.setItem(THEME_KEY, chosenTheme() === 'dark' ? 'light' : 'dark');
  applyTheme();
  render();
});
systemDark?.addEventListener?.('change', () => {
  applyTheme();
  render();
});
applyTheme();
document.getElementById('service-status').before(themeSwitch);

async function loadStatus() {
  const box = document.getElementById('service-status');
  try {
    const health = await api.get('/api/health');
    service.readOnly = Boolean(health.read_only);
    box.replaceChildren(h('span', { class: 'status-dot status-ok', 'aria-hidden': 'true' }), h('span', { dataset: { role: 'status-text' } }, `服务正常 · v${health.version}`));
    if (health.read_only) box.append(badge('只读', 'warn'));
    if (service.readOnly && !main.querySelector('.banner-warn')) {
      offline.nextSibling?.prepend(readOnlyBanner());
    }
  } catch (error) {
    if (error.status === 0) showOffline();
    else box.replaceChildren(h('span', { class: 'status-dot status-bad', 'aria-hidden': 'true' }), h('span', {}, error.message));
  }
}

window.addEventListener('hashchange', render);
// Times are shown in the zone the store counts its days in; without an
// answer, in the machine's.
api
  .get('/api/settings/time-zone')
  .then(setStoreZone, () => {})
  .finally(render);
loadStatus();
refreshNav();
