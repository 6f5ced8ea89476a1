// Small DOM helpers shared by the pages: an element builder, figure spans,
// loading / empty / error states, bars, toasts and the confirmation dialog.

import * as fmt from './format.js';

// h('div', {class: 'card', onclick: fn}, child, 'text', [more children])
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (key === 'class') {
      el.className = value;
    } else if (key === 'dataset') {
      Object.assign(el.dataset, value);
    } else if (key === 'value' && 'value' in el) {
      el.value = value;
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : zh(String(child)));
  }
}

// Internal names that some of the service's texts still carry, put into the
// words the pages use; names of products, models and files stay as they are.
const WORDS = [
  [/Abacor Agent 周报/g, '衡筹智能体运行报告'],
  [/由 Abacor Agent 自动生成/g, '由衡筹智能体自动生成'],
  [/预算 runway/g, '预算可用天数'],
  [/ ?\bprice_registry\b ?/g, '内置价格表'],
  [/ ?\bcost_amount\b ?/g, '账单金额'],
  [/\bUsage\b/g, '用量'],
  [/ ?\bAgent\b(?! ?[A-Za-z]) ?/g, '智能体'],
];

export function zh(text) {
  if (!/[A-Za-z]/.test(text)) return text;
  let out = text;
  for (const [pattern, words] of WORDS) out = out.replace(pattern, words);
  return out;
}

// A long name cut to the column with the full name on hover.
export function cut(text, attrs = {}) {
  const full = String(text ?? '');
  return h('span', { class: 'cut', title: full, ...attrs }, full);
}

let uid = 0;
export function nextId(prefix) {
  uid += 1;
  return `${prefix}-${uid}`;
}

// A token count in short form, with the exact count on hover and for
// assistive technology.
export function tokenText(value, attrs = {}) {
  const exact = fmt.count(value);
  return h(
    'span',
    { class: 'num tokens', title: `${exact} tokens`, 'aria-label': `${exact} tokens`, dataset: { value: String(value ?? '') }, ...attrs },
    fmt.tokens(value),
  );
}

export function moneyText(value, attrs = {}) {
  return h('span', { class: 'num money', dataset: { value: String(value ?? '') }, ...attrs }, fmt.money(value));
}

export function countText(value, attrs = {}) {
  return h('span', { class: 'num', dataset: { value: String(value ?? '') }, ...attrs }, fmt.count(value));
}

export function badge(text, tone = 'neutral', attrs = {}) {
  return h('span', { class: `badge badge-${tone}`, ...attrs }, text);
}

export function pageHeader(title, subtitle, ...extras) {
  return h(
    'header',
    { class: 'page-header' },
    h('div', { class: 'page-title' }, h('h1', { tabindex: '-1' }, title), extras.length ? h('div', { class: 'page-badges' }, extras) : null),
    subtitle ? h('p', { class: 'page-subtitle' }, subtitle) : null,
  );
}

export function section(title, options = {}, ...content) {
  const { id, actions, note, className } = options;
  return h(
    'section',
    { class: `panel ${className || ''}`.trim(), id, 'aria-labelledby': id ? `${id}-title` : null },
    h(
      'div',
      { class: 'panel-head' },
      h('div', {}, h('h2', { id: id ? `${id}-title` : null }, title), note ? h('p', { class: 'panel-note' }, note) : null),
      actions ? h('div', { class: 'panel-actions' }, actions) : null,
    ),
    h('div', { class: 'panel-body' }, content),
  );
}

export function loadingState(text = '加载中…') {
  return h('div', { class: 'state state-loading', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), text);
}

export function emptyState(text, ...extra) {
  return h('div', { class: 'state state-empty' }, h('p', {}, text), extra);
}

export function errorState(error, retry) {
  // The service not answering is told once, by the banner above the page.
  if (error && error.name === 'ApiError' && error.status === 0) {
    return h('div', { class: 'state state-offline', dataset: { role: 'offline-state' } }, '等待服务恢复…');
  }
  return h(
    'div',
    { class: 'state state-error', role: 'alert' },
    h('p', { class: 'error-text' }, errorMessage(error)),
    retry ? h('button', { type: 'button', class: 'btn btn-small', onclick: retry }, '重试') : null,
  );
}

export function errorMessage(error) {
  if (error && error.message) return error.message;
  return String(error || '未知错误');
}

const latestFill = new WeakMap();

// Fills `container` from `load()`: a loading state first, then `draw(data)`'s
// nodes, or the error in words with a retry button. When the container is
// filled again before an answer arrives (another period chosen meanwhile),
// only the latest fill draws.
export async function fill(container, load, draw) {
  const run = async () => {
    const mine = (latestFill.get(container) || 0) + 1;
    latestFill.set(container, mine);
    const current = () => latestFill.get(container) === mine;
    container.replaceChildren(loadingState());
    container.setAttribute('aria-busy', 'true');
    try {
      const data = await load();
      if (current()) container.replaceChildren(...[].concat(draw(data)).filter(Boolean));
    } catch (error) {
      if (current()) container.replaceChildren(errorState(error, run));
      if (!(error && error.name === 'ApiError')) console.warn(error);
    } finally {
      if (current()) container.removeAttribute('aria-busy');
    }
  };
  await run();
}

// A horizontal bar of `pct` percent (clamped to 0..100 for drawing; above
// 100 is shown as over budget).
export function meter(pct, label, attrs = {}) {
  const value = fmt.isNumber(pct) ? pct : 0;
  const tone = value > 100 ? 'over' : value >= 80 ? 'warn' : 'ok';
  return h(
    'div',
    { class: `meter meter-${tone}`, role: 'meter', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(Math.min(value, 100)), 'aria-label': label, ...attrs },
    h('span', { class: 'meter-fill', style: `width:${Math.min(Math.max(value, 0), 100)}%` }),
  );
}

export function tableWrap(table) {
  return h('div', { class: 'table-wrap' }, table);
}

// A message under a form: kind is 'ok', 'warn', 'error' or 'info'.
export function setMessage(el, text, kind = 'info') {
  el.className = `form-message form-message-${kind}`;
  el.textContent = text;
  el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
}

export function toast(text, kind = 'ok') {
  const box = document.getElementById('toasts');
  if (!box) return;
  const item = h('div', { class: `toast toast-${kind}` }, text);
  box.append(item);
  setTimeout(() => item.remove(), 4000);
}

// The modal confirmation dialog; resolves true when the user confirms.
export function confirmDialog(title, message, confirmLabel = '确定') {
  const dialog = document.getElementById('confirm-dialog');
  dialog.querySelector('[data-role=title]').textContent = title;
  dialog.querySelector('[data-role=message]').textContent = message;
  const ok = dialog.querySelector('[data-role=confirm]');
  ok.textContent = confirmLabel;
  dialog.returnValue = 'cancel';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
    dialog.showModal();
    dialog.querySelector('[data-role=cancel]').focus();
  });
}

// Runs an action from a button: disables it while the action runs.
export async function busy(button, action) {
  const before = button.disabled;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  try {
    return await action();
  } finally {
    button.disabled = before;
    button.removeAttribute('aria-busy');
  }
}

// One key figure: label, value and an optional line under it.
export function kpi(id, label, value, sub) {
  return h('div', { class: 'kpi', dataset: { kpi: id } }, h('div', { class: 'kpi-label' }, label), h('div', { class: 'kpi-value' }, value), sub ? h('div', { class: 'kpi-sub' }, sub) : null);
}

// A column header; `right` aligns figures.
export function th(text, right) {
  return h('th', { scope: 'col', class: right ? 'r' : null }, text);
}

export const PAGE_ROWS = 20;

// A table with a hidden caption, its header row and body rows; with more
// than PAGE_ROWS rows it sorts by any column and shows them page by page.
export function dataTable(role, caption, headers, rows) {
  const table = h(
    'table',
    { class: 'table', dataset: { role } },
    h('caption', { class: 'sr-only' }, caption),
    h('thead', {}, h('tr', {}, headers.map(([text, right]) => th(text, right)))),
    h('tbody', {}, rows),
  );
  const wrap = tableWrap(table);
  if (rows.length > PAGE_ROWS) wrap.append(sortAndPage(table).bar);
  return wrap;
}

// The value a cell sorts by: its figure's exact value where it shows one,
// else its text.
function sortValue(cell) {
  const figure = cell && cell.querySelector('[data-value]');
  const raw = figure ? figure.dataset.value : cell?.dataset.value;
  if (raw !== undefined && raw !== '' && Number.isFinite(Number(raw))) return Number(raw);
  return (cell?.textContent || '').trim();
}

function compare(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  if (typeof a === 'number') return -1;
  if (typeof b === 'number') return 1;
  return a.localeCompare(b, 'zh-CN');
}

// Sorts a table's body by any column and shows PAGE_ROWS rows a page; the
// pager shows itself only when there are more. A row marked data-attached
// moves with the row above it (a formula line under its model). refresh()
// re-reads the body after the caller redrew it, keeping the order and the
// page, or turning to the page that holds `focus`.
export function sortAndPage(table) {
  const body = table.tBodies[0];
  let units = [];
  let view = [];
  let order = null;
  let page = 0;
  const pages = () => Math.max(1, Math.ceil(view.length / PAGE_ROWS));
  const status = h('span', { dataset: { role: 'page-status' } });
  const prev = h('button', { type: 'button', class: 'btn btn-small', dataset: { role: 'page-prev' } }, '上一页');
  const next = h('button', { type: 'button', class: 'btn btn-small', dataset: { role: 'page-next' } }, '下一页');
  const bar = h('div', { class: 'pager', dataset: { role: 'pager' } }, status, prev, next);
  const arrange = () => {
    if (!order) return units;
    const { index, sign } = order;
    return units
      .map((unit, i) => [unit, sortValue(unit[0].cells[index]), i])
      .sort((x, y) => sign * compare(x[1], y[1]) || x[2] - y[2])
      .map(([unit]) => unit);
  };
  const show = () => {
    page = Math.min(Math.max(page, 0), pages() - 1);
    body.replaceChildren(...view.slice(page * PAGE_ROWS, (page + 1) * PAGE_ROWS).flat());
    status.textContent = `共 ${view.length} 行 · 第 ${page + 1} / ${pages()} 页`;
    prev.disabled = page === 0;
    next.disabled = page >= pages() - 1;
    bar.style.display = view.length > PAGE_ROWS ? '' : 'none';
  };
  prev.addEventListener('click', () => {
    page -= 1;
    show();
  });
  next.addEventListener('click', () => {
    page += 1;
    show();
  });
  const heads = [...table.tHead.rows[0].cells];
  heads.forEach((cell, index) => {
    const button = h('button', { type: 'button', class: 'sort-button', dataset: { role: 'sort-column' } }, ...cell.childNodes);
    cell.replaceChildren(button);
    cell.setAttribute('aria-sort', 'none');
    button.addEventListener('click', () => {
      const dir = button.dataset.dir === 'desc' ? 'asc' : 'desc';
      for (const other of heads) {
        other.setAttribute('aria-sort', 'none');
        delete other.firstChild.dataset.dir;
      }
      button.dataset.dir = dir;
      cell.setAttribute('aria-sort', dir === 'asc' ? 'ascending' : 'descending');
      order = { index, sign: dir === 'asc' ? 1 : -1 };
      view = arrange();
      page = 0;
      show();
    });
  });
  const refresh = (focus) => {
    units = [];
    for (const row of [...body.rows]) {
      if (row.dataset.attached !== undefined && units.length) units[units.length - 1].push(row);
      else units.push([row]);
    }
    view = arrange();
    const at = focus ? view.findIndex((unit) => unit.includes(focus)) : -1;
    if (at >= 0) page = Math.floor(at / PAGE_ROWS);
    show();
  };
  refresh();
  return { bar, refresh };
}
