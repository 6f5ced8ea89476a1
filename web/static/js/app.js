// The single-page shell: hash routes to pages, the active sidebar entry and
// the service status in the sidebar's foot.

import { api } from './api.js';
import { h, badge } from './ui.js';
import * as overview from './pages/overview.js';
import * as ledger from './pages/ledger.js';
import * as settings from './pages/settings.js';
import * as optimize from './pages/optimize.js';
import * as importPage from './pages/import.js';
import * as sources from './pages/sources.js';
import { refreshNav } from './nav.js';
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
  main.replaceChildren(root);
  if (service.readOnly) root.append(readOnlyBanner());
  const result = page.module.render(root, { service });
  Promise.resolve(result).then((fn) => {
    if (typeof fn === 'function') {
      if (main.firstChild === root) cleanup = fn;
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

async function loadStatus() {
  const box = document.getElementById('service-status');
  try {
    const health = await api.get('/api/health');
    service.readOnly = Boolean(health.read_only);
    box.replaceChildren(h('span', { class: 'status-dot status-ok', 'aria-hidden': 'true' }), h('span', {}, `服务正常 · v${health.version}`));
    if (health.read_only) box.append(badge('只读', 'warn'));
    if (service.readOnly && !main.querySelector('.banner-warn')) {
      main.firstChild?.prepend(readOnlyBanner());
    }
  } catch (error) {
    box.replaceChildren(h('span', { class: 'status-dot status-bad', 'aria-hidden': 'true' }), h('span', {}, error.message));
  }
}

window.addEventListener('hashchange', render);
render();
loadStatus();
refreshNav();
