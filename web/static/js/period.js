// The period the figures of 总览, 账单中心, 厂商与模型, 浪费诊断 and 优化 cover:
// one choice for all of them, kept so that it outlives a page change and a
// restart, and the control in each page's header that sets it.

import { h, nextId } from './ui.js';

export const PERIODS = [
  ['today', '今天'],
  ['7d', '近 7 天'],
  ['month', '本月'],
  ['30d', '近 30 天'],
  ['last_month', '上月'],
  ['all', '全部'],
  ['custom', '自定义'],
];

const ALL_TIME = '全部时间';
const STORAGE_KEY = 'abacor.period';
const DAY = /^\d{4}-\d{2}-\d{2}$/;

function isDay(text) {
  return typeof text === 'string' && DAY.test(text) && !Number.isNaN(Date.parse(`${text}T00:00:00Z`));
}

// The desktop launcher serves each start on a new loopback port, and
// localStorage belongs to one port: the choice also goes into a cookie, which
// every port of 127.0.0.1 shares, and the cookie is read first.
function storedText() {
  const prefix = `${STORAGE_KEY}=`;
  const cookie = document.cookie.split('; ').find((c) => c.startsWith(prefix));
  if (cookie) return decodeURIComponent(cookie.slice(prefix.length));
  return localStorage.getItem(STORAGE_KEY);
}

// The stored choice, or `fallback` while the user has chosen nothing (or the
// stored text is not one we wrote).
export function currentPeriod(fallback = 'all') {
  try {
    const stored = JSON.parse(storedText() || 'null');
    if (stored && stored.key === 'custom' && isDay(stored.since) && isDay(stored.until)) return { key: 'custom', since: stored.since, until: stored.until };
    if (stored && stored.key !== 'custom' && PERIODS.some(([key]) => key === stored.key)) return { key: stored.key };
  } catch {
    // An unreadable entry counts as no choice.
  }
  return { key: fallback };
}

export function choosePeriod(period) {
  const value = JSON.stringify(period.key === 'custom' ? { key: 'custom', since: period.since, until: period.until } : { key: period.key });
  localStorage.setItem(STORAGE_KEY, value);
  document.cookie = `${STORAGE_KEY}=${encodeURIComponent(value)}; path=/; max-age=31536000; SameSite=Strict`;
}

// The query parameters of a period: none for all time.
export function periodParams(period) {
  if (period.key === 'all') return {};
  if (period.key === 'custom') return { since: period.since, until: period.until };
  return { period: period.key };
}

// `path` with the period's parameters added to whatever query it has.
export function withPeriod(path, period) {
  const params = new URLSearchParams(periodParams(period));
  const text = params.toString();
  if (!text) return path;
  return `${path}${path.includes('?') ? '&' : '?'}${text}`;
}

// The caption of figures a reply carries: the service's own words for the
// period it summed, or all time when the reply names none.
function periodLabel(reply) {
  const label = reply && !Array.isArray(reply) && reply.period && reply.period.label;
  return label || ALL_TIME;
}

// The caption line of the figures a reply carries, the time zone its days
// are counted in on hover.
export function periodCaption(reply, label = periodLabel(reply)) {
  const zone = reply && !Array.isArray(reply) && reply.period && (reply.period.time_zone || reply.time_zone);
  return h('p', { class: 'period-caption', dataset: { role: 'period-caption' }, title: zone ? `按${zone}计日` : null }, label);
}

// A reply that lists rows: the list itself (all time), or its `key` member
// when the reply is an object carrying its period beside the rows.
export function rowsOf(reply, key) {
  if (Array.isArray(reply)) return reply;
  return (reply && Array.isArray(reply[key]) && reply[key]) || [];
}

function today() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

// The control: a radio group (arrow keys move between the choices, each
// choice applies at once) and, for 自定义, two date inputs applied by their
// button or Enter. `onChange(period)` is called after the choice is stored.
export function periodControl({ fallback = 'all', onChange }) {
  const name = nextId('period');
  let chosen = currentPeriod(fallback);
  const since = h('input', { type: 'date', class: 'input', dataset: { role: 'period-since' }, 'aria-label': '开始日期', value: chosen.since || `${today().slice(0, 8)}01` });
  const until = h('input', { type: 'date', class: 'input', dataset: { role: 'period-until' }, 'aria-label': '结束日期', value: chosen.until || today() });
  const error = h('p', { class: 'period-error', dataset: { role: 'period-error' }, role: 'alert' });
  const apply = h('button', { type: 'submit', class: 'btn btn-small', dataset: { role: 'period-apply' } }, '应用');
  const custom = h('form', { class: 'period-custom', dataset: { role: 'period-custom' }, hidden: chosen.key !== 'custom', novalidate: true }, since, h('span', { 'aria-hidden': 'true' }, '至'), until, apply, error);
  const radios = PERIODS.map(([key, label]) =>
    h(
      'label',
      { class: 'period-option' },
      h('input', { type: 'radio', name, value: key, checked: key === chosen.key, dataset: { period: key } }),
      h('span', {}, label),
    ),
  );
  const node = h(
    'div',
    { class: 'period', dataset: { role: 'period' } },
    h('div', { class: 'period-options', role: 'radiogroup', 'aria-label': '统计时间段' }, radios),
    custom,
  );

  const settle = (period) => {
    chosen = period;
    choosePeriod(period);
    onChange(period);
  };
  node.querySelector('.period-options').addEventListener('change', (e) => {
    const key = e.target.value;
    error.textContent = '';
    custom.hidden = key !== 'custom';
    if (key === 'custom') {
      since.focus();
      return;
    }
    settle({ key });
  });
  custom.addEventListener('submit', (e) => {
    e.preventDefault();
    const range = { key: 'custom', since: since.value, until: until.value };
    if (!isDay(range.since) || !isDay(range.until)) {
      error.textContent = '请填写开始日期和结束日期（YYYY-MM-DD）';
      return;
    }
    if (range.since > range.until) {
      error.textContent = '开始日期晚于结束日期';
      return;
    }
    error.textContent = '';
    settle(range);
  });
  return { node, period: () => chosen };
}
