// 总览: totals of the chosen period headed by the bill-level estimate (the log
// estimate beside it), the collected / demonstration split, the bill-level
// estimate per day, the daily trend and the figures per tool.

import { api } from '../api.js';
import { catchUpProgress } from '../catchup.js';
import * as fmt from '../format.js';
import { dailyCost, dailyTrend } from '../charts.js';
import { periodCaption, periodControl, rowsOf, withPeriod } from '../period.js';
import { deviceControl, withDevice } from '../devices.js';
import { h, badge, fill, nextId, pageHeader, section, tokenText, moneyText, countText, emptyState, tableWrap } from '../ui.js';
import { BILL_INCLUDES, LOG_NOTE, logLine, openPriceForm, redrawPage, referenceLine } from '../prices.js';

const LEGEND_ORDER = [
  'bill_estimate',
  'log_estimate',
  'cost_cny_domestic',
  'cost_cny_intl',
  'usd_to_cny',
  'cache_tiers',
  'api_billing',
  'remaining_balance',
  'remaining_budget',
  'user_config',
];

// The formula legend as a disclosure: closed until the user asks for it.
export function formulaLegend(legend, extra) {
  const keys = [...LEGEND_ORDER.filter((k) => k in legend), ...Object.keys(legend).filter((k) => !LEGEND_ORDER.includes(k))];
  return h(
    'details',
    { class: 'legend' },
    h('summary', {}, '计算公式说明'),
    extra ? h('p', { class: 'legend-lead formula', dataset: { role: 'cost-formula' } }, extra) : null,
    h(
      'ul',
      { class: 'legend-list' },
      keys.map((k) => h('li', { dataset: { key: k } }, legend[k])),
    ),
  );
}

function kpi(id, label, value, sub, extra) {
  return h('div', { class: 'kpi', dataset: { kpi: id } }, h('div', { class: 'kpi-label' }, label), h('div', { class: 'kpi-value' }, value), sub ? h('div', { class: 'kpi-sub' }, sub) : null, extra || null);
}

function originSplit(breakdown) {
  const { real = 0, demo = 0, all = 0 } = breakdown || {};
  const realPct = all > 0 ? (real / all) * 100 : 0;
  const demoPct = all > 0 ? (demo / all) * 100 : 0;
  return h(
    'div',
    { class: 'split', dataset: { role: 'origin-split' } },
    h(
      'div',
      { class: 'split-bar', role: 'img', 'aria-label': `真实采集 ${fmt.count(real)} 条，演示数据 ${fmt.count(demo)} 条` },
      h('span', { class: 'split-real', style: `width:${realPct}%` }),
      h('span', { class: 'split-demo', style: `width:${demoPct}%` }),
    ),
    h(
      'div',
      { class: 'split-legend' },
      h('span', {}, h('i', { class: 'dot dot-real' }), '真实采集 ', countText(real, { dataset: { role: 'real', value: String(real) } }), ' 条'),
      h('span', {}, h('i', { class: 'dot dot-demo' }), '演示数据 ', countText(demo, { dataset: { role: 'demo', value: String(demo) } }), ' 条'),
    ),
  );
}

function drawSummary(s, badges) {
  const breakdown = s.data_breakdown || {};
  if (breakdown.demo > 0) {
    badges.replaceChildren(badge('演示数据', 'demo', { dataset: { role: 'demo-badge' }, title: `含 ${fmt.count(breakdown.demo)} 条演示事件，可在导入页清除` }));
  } else {
    badges.replaceChildren();
  }
  const cards = h(
    'div',
    { class: 'kpis' },
    kpi('tokens', '总 Token', tokenText(s.total_tokens), h('span', {}, '输入 ', tokenText(s.total_input, { dataset: { role: 'input', value: String(s.total_input) } }), ' · 输出 ', tokenText(s.total_output, { dataset: { role: 'output', value: String(s.total_output) } }))),
    kpi('events', '事件数', countText(s.total_events), `来自 ${s.by_source.length} 个工具`),
    kpi(
      'cost',
      '账单估算',
      moneyText(s.bill_cost_cny, { dataset: { role: 'bill-estimate', value: String(s.bill_cost_cny) } }),
      h('span', { title: s.bill_formula_display }, BILL_INCLUDES),
      h(
        'div',
        { class: 'kpi-more' },
        referenceLine(s.bill_reference_cost_cny),
        s.bill_unpriced_models > 0
          ? h(
              'button',
              { type: 'button', class: 'link-button warn-link', 'aria-haspopup': 'dialog', dataset: { role: 'unconfigured' }, onclick: () => openPriceForm({ onSaved: redrawPage }) },
              `${s.bill_unpriced_models} 个模型按参考价或待配置 · 设置单价`,
            )
          : null,
        logLine(s.estimated_cost_cny),
      ),
    ),
    kpi('cache', '缓存命中率', h('span', { class: 'num', dataset: { value: String(s.cache_hit_rate) } }, fmt.percent(s.cache_hit_rate)), '命中事件 ÷ 全部事件'),
  );
  const nodes = [cards];
  if (s.total_events === 0 && s.period) {
    nodes.push(emptyState('这个时间段内没有用量事件。换一个时间段，或导入更多用量文件。', h('a', { class: 'btn', href: '#/import' }, '前往导入')));
  } else if (s.total_events === 0) {
    nodes.push(emptyState('还没有用量数据。导入 Claude Code、Cursor 或手动整理的用量文件后，这里会显示总量与成本。', h('a', { class: 'btn btn-primary', href: '#/import' }, '前往导入')));
  }
  const legend = { ...(s.formula_legend || {}), bill_estimate: s.bill_formula_display, log_note: LOG_NOTE };
  nodes.push(h('div', { class: 'overview-meta' }, originSplit(breakdown), formulaLegend(legend, s.cost_formula_display)));
  return nodes;
}

// The bill-level estimate per tool, with the cache reads and writes it
// prices and the log estimate beside it; the share bar follows the bill.
function drawTools(rows) {
  if (!rows.length) return emptyState('暂无工具用量。');
  const maxCost = Math.max(...rows.map((r) => r.bill_cost_cny), 0);
  const cacheTokens = (r) =>
    r.bill_cache_read_tokens || r.bill_cache_write_tokens
      ? h('span', {}, '读 ', tokenText(r.bill_cache_read_tokens, { dataset: { role: 'cache-read' } }), ' · 写 ', tokenText(r.bill_cache_write_tokens, { dataset: { role: 'cache-write' } }))
      : h('span', { class: 'muted' }, '—');
  return tableWrap(
    h(
      'table',
      { class: 'table', dataset: { role: 'by-tool' } },
      h('caption', { class: 'sr-only' }, '各工具用量、账单估算与日志估算'),
      h(
        'thead',
        {},
        h(
          'tr',
          {},
          h('th', { scope: 'col' }, '工具'),
          h('th', { scope: 'col', class: 'r' }, '事件数'),
          h('th', { scope: 'col', class: 'r' }, '输入 Token'),
          h('th', { scope: 'col', class: 'r' }, '输出 Token'),
          h('th', { scope: 'col', class: 'r' }, '缓存读写'),
          h('th', { scope: 'col', class: 'r' }, '缓存命中率'),
          h('th', { scope: 'col', class: 'r', title: `账单估算：${BILL_INCLUDES}` }, '账单估算'),
          h('th', { scope: 'col', class: 'r', title: LOG_NOTE }, '日志估算'),
          h('th', { scope: 'col' }, '成本占比'),
        ),
      ),
      h(
        'tbody',
        {},
        rows.map((r) =>
          h(
            'tr',
            { dataset: { source: r.source ?? '' } },
            h('th', { scope: 'row' }, h('span', { class: 'tool-name' }, fmt.toolName(r.source)), r.source && fmt.toolName(r.source) !== r.source ? h('span', { class: 'mono muted' }, ` ${r.source}`) : null),
            h('td', { class: 'r', dataset: { col: 'events' } }, countText(r.total_events)),
            h('td', { class: 'r', dataset: { col: 'input' } }, tokenText(r.total_input)),
            h('td', { class: 'r', dataset: { col: 'output' } }, tokenText(r.total_output)),
            h('td', { class: 'r', dataset: { col: 'cache-tokens' } }, cacheTokens(r)),
            h('td', { class: 'r', dataset: { col: 'cache' } }, fmt.percent(r.cache_hit_rate)),
            h('td', { class: 'r strong', dataset: { col: 'bill' } }, moneyText(r.bill_cost_cny)),
            h('td', { class: 'r muted', dataset: { col: 'cost' }, title: LOG_NOTE }, moneyText(r.cost_cny)),
            h('td', { class: 'share-cell' }, h('span', { class: 'share', style: `width:${maxCost > 0 ? (r.bill_cost_cny / maxCost) * 100 : 0}%` })),
          ),
        ),
      ),
    ),
  );
}

// The bill-level estimate per day of the period as stacked bars per tool or
// vendor with the budgets' daily pace. The route answers this month when no
// period is named, so 全部 asks for the last 30 days and says so.
function drawDailyCost(reply, chosen, by, keepChart) {
  const caption = periodCaption(reply, chosen.key === 'all' ? `${reply.period.label} · 选择“全部”时图表显示近 30 天` : reply.period.label);
  if (!reply.series.length) return [caption, emptyState('这个时间段内没有调用，没有可画的每日账单估算。')];
  const chart = dailyCost(reply, by === 'source' ? fmt.toolName : (key) => key);
  keepChart(chart);
  return [
    caption,
    h(
      'p',
      { class: 'muted small', dataset: { role: 'cost-total' } },
      '合计 ',
      moneyText(reply.total_cny, { dataset: { role: 'cost-total-cny', value: String(reply.total_cny) } }),
      fmt.isNumber(reply.daily_budget_cny) && reply.daily_budget_cny > 0 ? ` · 预算日均 ${fmt.money(reply.daily_budget_cny)}（全部厂商月度预算合计 ÷ 当月天数）` : ' · 未设置月度预算',
      reply.formula_display ? h('span', { class: 'formula' }, ` · ${reply.formula_display}`) : null,
    ),
    chart.node,
  ];
}

// 按工具 / 按厂商 of the cost chart, kept while the app stays open.
let costBy = 'source';

function costSwitch(onChange) {
  const name = nextId('cost-by');
  const choices = [
    ['source', '按工具'],
    ['vendor', '按厂商'],
  ];
  const group = h(
    'div',
    { class: 'period-options', role: 'radiogroup', 'aria-label': '每日账单估算的分组', dataset: { role: 'cost-by' } },
    choices.map(([value, label]) => h('label', { class: 'period-option' }, h('input', { type: 'radio', name, value, checked: value === costBy, dataset: { by: value } }), h('span', {}, label))),
  );
  group.addEventListener('change', (e) => {
    costBy = e.target.value;
    onChange();
  });
  return group;
}

export async function render(root) {
  const badges = h('span', { class: 'page-badges-slot' });
  const header = pageHeader('总览', '已存储的用量事件；账单估算按每次调用时的公开价目计价（含缓存读写与分档），日志估算按内置价格注册表。', badges);
  root.append(header);
  const summaryBox = h('div', { class: 'summary-box', dataset: { role: 'summary' } });
  const costBox = h('div', { dataset: { role: 'daily-cost' } });
  const trendBox = h('div', { dataset: { role: 'trend' } });
  const toolBox = h('div', { dataset: { role: 'tools' } });
  // While the first import of this machine's history runs, a notice with its
  // progress; the page draws itself again once it ends.
  const notice = h('div', { class: 'banner banner-info', role: 'status', hidden: true, dataset: { role: 'catch-up-notice' } });
  let importing = false;
  const catchUp = catchUpProgress((p) => {
    if (p.state === 'running') {
      importing = true;
      notice.hidden = false;
    } else if (importing) {
      catchUp.stop();
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    }
  });
  notice.append(h('strong', {}, '正在导入本机的历史用量，完成后本页自动刷新。'), catchUp.node);
  catchUp.watch();
  let charts = { cost: null, trend: null };
  const drop = (which) => {
    if (charts[which]) charts[which].destroy();
    charts[which] = null;
  };
  const loadCost = () => {
    drop('cost');
    const chosen = control.period();
    const asked = chosen.key === 'all' ? { key: '30d' } : chosen;
    return fill(costBox, () => api.get(withPeriod(`/api/pricing/daily?by=${costBy}`, asked)), (reply) => drawDailyCost(reply, chosen, costBy, (c) => (charts.cost = c)));
  };
  const load = async () => {
    drop('trend');
    const chosen = control.period();
    await Promise.all([
      fill(summaryBox, () => api.get(withDevice(withPeriod('/api/dashboard/summary', chosen), devices.device())), (s) => [periodCaption(s), ...drawSummary(s, badges)]),
      loadCost(),
      fill(trendBox, () => api.get(withDevice(withPeriod('/api/dashboard/by-day', chosen), devices.device())), (reply) => {
        const days = rowsOf(reply, 'days');
        if (!days.length) return [periodCaption(reply), emptyState('暂无每日汇总数据。')];
        charts.trend = dailyTrend(days);
        return [periodCaption(reply), charts.trend.node];
      }),
      fill(toolBox, () => api.get(withDevice(withPeriod('/api/dashboard/by-tool', chosen), devices.device())), (reply) => [periodCaption(reply), drawTools(rowsOf(reply, 'tools'))]),
    ]);
  };
  const control = periodControl({ fallback: 'month', onChange: load });
  const devices = deviceControl({ onChange: load });
  header.append(control.node, devices.node);
  root.append(
    notice,
    summaryBox,
    section('每日账单估算', { id: 'daily-cost', note: '每天的账单估算按工具或厂商堆叠，红色虚线为预算日均（全部厂商月度预算合计 ÷ 当月天数）', actions: costSwitch(loadCost) }, costBox),
    section('每日趋势', { id: 'trend', note: '按日汇总的输入、输出 Token 与事件数' }, trendBox),
    section('各工具用量', { id: 'tools', note: '每个工具的事件按其模型分别计价后相加；成本占比按账单估算' }, toolBox),
  );
  await load();
  return () => {
    catchUp.stop();
    drop('cost');
    drop('trend');
  };
}
