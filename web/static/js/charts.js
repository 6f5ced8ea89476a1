// Charts drawn with Chart.js (copied from npm into vendor/ at build time).

import * as fmt from './format.js';
import { h } from './ui.js';

const FONT = '"PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei", system-ui, sans-serif';
const SERIES_COLOURS = ['#3563e9', '#19b394', '#f59e0b', '#8b5cf6', '#ef4444', '#0e7490', '#ec4899', '#84cc16', '#64748b', '#a16207'];

// A colour of the current theme, by its CSS variable.
export function themeColour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function reducedMotion() {
  return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Month-day labels read faster when every day is of one year.
function dayLabels(dates) {
  const sameYear = dates.every((d) => String(d).slice(0, 4) === String(dates[0]).slice(0, 4));
  return dates.map((d) => (sameYear ? d.slice(5) : d));
}

// A bar chart over days in a box of its own, `label` read out for it; the
// options shared by the charts are set here and `scales` / `tooltipLabel`
// are the chart's own. Returns the container and a destroy function.
function dayChart(box, label, dates, datasets, { scales, tooltipLabel }) {
  if (typeof window.Chart !== 'function') {
    box.append(h('p', { class: 'state state-error', role: 'alert' }, '图表库未加载：请重新执行 make build 以复制图表资源。'));
    return { node: box, destroy() {} };
  }
  const canvas = h('canvas', { role: 'img', 'aria-label': label });
  box.append(canvas);
  const Chart = window.Chart;
  Chart.defaults.font.family = FONT;
  Chart.defaults.color = themeColour('--muted');
  canvas.dataset.textColour = Chart.defaults.color;
  const chart = new Chart(canvas, {
    type: 'bar',
    data: { labels: dayLabels(dates), datasets },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: reducedMotion() ? false : { duration: 350 },
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: { position: 'top', align: 'end', labels: { boxWidth: 12, boxHeight: 12 } },
        tooltip: { callbacks: { title: (items) => (items.length ? dates[items[0].dataIndex] : ''), label: tooltipLabel } },
      },
      scales: { x: { stacked: true, grid: { display: false }, ticks: { maxRotation: 0, autoSkipPadding: 16 } }, ...scales },
    },
  });
  return { node: box, destroy: () => chart.destroy() };
}

// The daily token trend: stacked input/output bars and the event count as a
// line on its own axis.
export function dailyTrend(days) {
  const dates = days.map((d) => d.date);
  return dayChart(
    h('div', { class: 'chart-box' }),
    `每日 Token 趋势，共 ${days.length} 天，${dates[0]} 至 ${dates[dates.length - 1]}`,
    dates,
    [
      { label: '输入 Token', data: days.map((d) => d.input), backgroundColor: SERIES_COLOURS[0], stack: 'tokens', borderRadius: 3, yAxisID: 'y' },
      { label: '输出 Token', data: days.map((d) => d.output), backgroundColor: SERIES_COLOURS[1], stack: 'tokens', borderRadius: 3, yAxisID: 'y' },
      {
        type: 'line',
        label: '事件数',
        data: days.map((d) => d.events),
        borderColor: SERIES_COLOURS[2],
        backgroundColor: SERIES_COLOURS[2],
        pointRadius: days.length > 60 ? 0 : 2,
        tension: 0.3,
        yAxisID: 'events',
      },
    ],
    {
      scales: {
        y: { stacked: true, beginAtZero: true, ticks: { callback: (v) => fmt.tokens(v) }, grid: { color: themeColour('--chart-grid') } },
        events: { position: 'right', beginAtZero: true, grid: { display: false }, ticks: { precision: 0 } },
      },
      tooltipLabel: (ctx) =>
        ctx.dataset.yAxisID === 'events'
          ? `${ctx.dataset.label}：${fmt.count(ctx.parsed.y)}`
          : `${ctx.dataset.label}：${fmt.tokens(ctx.parsed.y)}（${fmt.count(ctx.parsed.y)}）`,
    },
  );
}

// The bill-level estimate per day of /api/pricing/daily: one stacked bar
// series per key (named by `nameOf`) and the budgets' daily pace as a line.
export function dailyCost(reply, nameOf) {
  const days = reply.days;
  const datasets = reply.series.map((s, i) => ({
    label: nameOf(s.key),
    key: s.key,
    data: s.values,
    backgroundColor: SERIES_COLOURS[i % SERIES_COLOURS.length],
    stack: 'cost',
    borderRadius: 3,
  }));
  if (fmt.isNumber(reply.daily_budget_cny) && reply.daily_budget_cny > 0) {
    datasets.push({
      type: 'line',
      label: '预算日均',
      key: 'daily_budget',
      data: days.map(() => reply.daily_budget_cny),
      borderColor: themeColour('--danger'),
      backgroundColor: themeColour('--danger'),
      stack: 'budget',
      borderDash: [6, 4],
      borderWidth: 2,
      // A single day has no segment to draw: its pace is a dash across the bar.
      pointStyle: 'line',
      pointRadius: days.length > 1 ? 0 : 60,
      pointHoverRadius: days.length > 1 ? 0 : 60,
    });
  }
  return dayChart(
    h('div', { class: 'chart-box', dataset: { role: 'cost-chart' } }),
    `每日账单估算，共 ${days.length} 天，${days[0]} 至 ${days[days.length - 1]}，合计 ${fmt.money(reply.total_cny)}`,
    days,
    datasets,
    {
      scales: { y: { stacked: true, beginAtZero: true, ticks: { callback: (v) => fmt.money(v) }, grid: { color: themeColour('--chart-grid') } } },
      tooltipLabel: (ctx) => `${ctx.dataset.label}：${fmt.money(ctx.parsed.y)}`,
    },
  );
}
