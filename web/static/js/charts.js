// Charts drawn with Chart.js (copied from npm into vendor/ at build time).

import * as fmt from './format.js';
import { h } from './ui.js';

const FONT = '"PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei", system-ui, sans-serif';

function reducedMotion() {
  return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// The daily token trend: stacked input/output bars and the event count as a
// line on its own axis. Returns the chart's container and a destroy function.
export function dailyTrend(days) {
  const box = h('div', { class: 'chart-box' });
  if (typeof window.Chart !== 'function') {
    box.append(h('p', { class: 'state state-error', role: 'alert' }, '图表库未加载：请重新执行 make build 以复制图表资源。'));
    return { node: box, destroy() {} };
  }
  const canvas = h('canvas', {
    role: 'img',
    'aria-label': `每日 Token 趋势，共 ${days.length} 天，${days[0].date} 至 ${days[days.length - 1].date}`,
  });
  box.append(canvas);
  const Chart = window.Chart;
  Chart.defaults.font.family = FONT;
  Chart.defaults.color = '#5b6474';
  // Month-day labels read faster when every day is of one year.
  const sameYear = days.every((d) => String(d.date).slice(0, 4) === String(days[0].date).slice(0, 4));
  const chart = new Chart(canvas, {
    type: 'bar',
    data: {
      labels: days.map((d) => (sameYear ? d.date.slice(5) : d.date)),
      datasets: [
        { label: '输入 Token', data: days.map((d) => d.input), backgroundColor: '#3563e9', stack: 'tokens', borderRadius: 3, yAxisID: 'y' },
        { label: '输出 Token', data: days.map((d) => d.output), backgroundColor: '#19b394', stack: 'tokens', borderRadius: 3, yAxisID: 'y' },
        {
          type: 'line',
          label: '事件数',
          data: days.map((d) => d.events),
          borderColor: '#f59e0b',
          backgroundColor: '#f59e0b',
          pointRadius: days.length > 60 ? 0 : 2,
          tension: 0.3,
          yAxisID: 'events',
        },
      ],
    },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: reducedMotion() ? false : { duration: 350 },
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: { position: 'top', align: 'end', labels: { boxWidth: 12, boxHeight: 12 } },
        tooltip: {
          callbacks: {
            title: (items) => (items.length ? days[items[0].dataIndex].date : ''),
            label: (ctx) =>
              ctx.dataset.yAxisID === 'events'
                ? `${ctx.dataset.label}：${fmt.count(ctx.parsed.y)}`
                : `${ctx.dataset.label}：${fmt.tokens(ctx.parsed.y)}（${fmt.count(ctx.parsed.y)}）`,
          },
        },
      },
      scales: {
        x: { stacked: true, grid: { display: false }, ticks: { maxRotation: 0, autoSkipPadding: 16 } },
        y: { stacked: true, beginAtZero: true, ticks: { callback: (v) => fmt.tokens(v) }, grid: { color: '#eef1f6' } },
        events: { position: 'right', beginAtZero: true, grid: { display: false }, ticks: { precision: 0 } },
      },
    },
  });
  return { node: box, destroy: () => chart.destroy() };
}
