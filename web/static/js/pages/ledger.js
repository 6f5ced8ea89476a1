// 账单中心: the bill-level estimate (with the log estimate beside it) per
// vendor, model and tool against budgets, the vendor billing synced from APIs
// kept visibly apart, and the insights.

import { api } from '../api.js';
import * as fmt from '../format.js';
import { formulaLegend } from './overview.js';
import { periodCaption, periodControl, withPeriod } from '../period.js';
import { deviceControl, withDevice } from '../devices.js';
import { BILL_INCLUDES, LOG_NOTE, isUnpriced, logLine, openPriceForm, priceSourceBadge, redrawPage, referenceLine, spellingsLoader } from '../prices.js';
import { h, badge, fill, pageHeader, section, tokenText, moneyText, countText, emptyState, errorState, loadingState, tableWrap, meter, cut } from '../ui.js';

function regionBadge(region) {
  return badge(fmt.regionName(region), region === 'domestic' ? 'domestic' : region === 'international' ? 'intl' : 'neutral');
}

// A budget line: "预算 ¥500.00 · 已用 12.3% · 剩余 ¥438.50" with its bar and formula.
function budgetLine(item, label = '月度预算') {
  if (!fmt.isNumber(item.budget_cny)) return null;
  return h(
    'div',
    { class: 'bar-line', dataset: { role: 'budget' } },
    h(
      'div',
      { class: 'bar-line-head' },
      h('span', {}, `${label} `, moneyText(item.budget_cny, { dataset: { role: 'budget-cny', value: String(item.budget_cny) } })),
      h('span', { class: 'muted' }, `已用 ${fmt.percent(item.budget_pct_used)} · 剩余 `, moneyText(item.budget_remaining_cny, { dataset: { role: 'budget-remaining', value: String(item.budget_remaining_cny) } })),
    ),
    meter(item.budget_pct_used, `${label}已用 ${fmt.percent(item.budget_pct_used)}`),
    item.budget_formula_display ? h('div', { class: 'formula' }, item.budget_formula_display) : null,
  );
}

function balanceLine(item) {
  if (!fmt.isNumber(item.balance_cny)) return null;
  if (item.balance_pending_api) {
    return h(
      'div',
      { class: 'bar-line bar-line-api', dataset: { role: 'balance' } },
      h('div', { class: 'bar-line-head' }, h('span', {}, '账户余额 ', moneyText(item.balance_cny)), badge('待同步', 'warn')),
      h('div', { class: 'formula' }, item.balance_formula_display),
    );
  }
  return h(
    'div',
    { class: 'bar-line bar-line-api', dataset: { role: 'balance' } },
    h('div', { class: 'bar-line-head' }, h('span', {}, '账户余额 ', moneyText(item.balance_cny)), h('span', { class: 'muted' }, '真实剩余 ', moneyText(item.balance_remaining_cny, { dataset: { role: 'balance-remaining', value: String(item.balance_remaining_cny) } }))),
    meter(item.balance_pct_used, `余额已用 ${fmt.percent(item.balance_pct_used)}`),
    h('div', { class: 'formula' }, item.balance_formula_display),
  );
}

// This month's pace, which the service adds whatever period is shown: spent
// so far, the straight-line projection to the month's end and the day the
// vendor budgets run out at that pace.
function monthPace(t) {
  if (!fmt.isNumber(t.month_projected_cny)) return null;
  return h(
    'div',
    { class: 'bar-line', dataset: { role: 'month-pace' } },
    h(
      'div',
      { class: 'bar-line-head' },
      h('span', {}, '本月已花 ', moneyText(t.month_spent_cny), ' · 月底预计 ', moneyText(t.month_projected_cny, { dataset: { role: 'month-projected', value: String(t.month_projected_cny) } })),
      h('span', { class: 'muted' }, t.budget_runs_out_on ? `按此速度预算 ${t.budget_runs_out_on} 用完` : `本月预算 ${fmt.money(t.month_budget_cny)} 够用`),
    ),
    t.month_pace_formula ? h('div', { class: 'formula' }, t.month_pace_formula) : null,
  );
}

function totalsView(t) {
  const log = h(
    'div',
    { class: 'track track-log', dataset: { track: 'log' } },
    h('div', { class: 'track-head' }, h('h2', {}, '账单估算'), h('span', { class: 'muted' }, BILL_INCLUDES)),
    h('div', { class: 'track-figure' }, moneyText(t.bill_cost_cny, { dataset: { role: 'bill-estimate', value: String(t.bill_cost_cny) } })),
    referenceLine(t.bill_reference_cost_cny),
    t.bill_unpriced_models > 0
      ? h('button', { type: 'button', class: 'link-button warn-link small', 'aria-haspopup': 'dialog', dataset: { role: 'unconfigured' }, onclick: () => openPriceForm({ onSaved: redrawPage }) }, `${t.bill_unpriced_models} 个模型按参考价或待配置 · 设置单价`)
      : null,
    h('div', { class: 'formula', dataset: { role: 'bill-formula' } }, t.bill_formula_display),
    logLine(t.log_estimate_cny),
    budgetLine(t, '预算合计（全部厂商月度预算）'),
    monthPace(t),
  );
  const apiTrack = h(
    'div',
    { class: 'track track-api', dataset: { track: 'api' } },
    h('div', { class: 'track-head' }, h('h2', {}, '官方账单'), h('span', { class: 'muted' }, '厂商 API 同步，与日志估算分开统计、不相加')),
    h('div', { class: 'track-figure' }, t.has_api_billing ? moneyText(t.api_billing_cny, { dataset: { role: 'api-billing', value: String(t.api_billing_cny) } }) : h('span', { class: 'muted', dataset: { role: 'api-billing', value: '' } }, '未同步')),
    fmt.isNumber(t.balance_cny)
      ? h(
          'div',
          { class: 'bar-line', dataset: { role: 'balance-total' } },
          h('div', { class: 'bar-line-head' }, h('span', {}, '账户余额合计 ', moneyText(t.balance_cny)), h('span', { class: 'muted' }, '真实剩余 ', fmt.isNumber(t.balance_remaining_cny) ? moneyText(t.balance_remaining_cny) : '需同步 API 账单')),
          t.balance_formula_display ? h('div', { class: 'formula' }, t.balance_formula_display) : null,
        )
      : h('p', { class: 'muted small' }, '未录入账户余额，可在「真实配置」填写。'),
  );
  return h('div', { class: 'tracks' }, log, apiTrack);
}

// The bill-level estimate (the log estimate under it), tokens and events of
// a vendor or platform entry.
function cardFigures(item) {
  return h(
    'div',
    { class: 'card-figures' },
    h(
      'div',
      {},
      h('div', { class: 'label', title: BILL_INCLUDES }, '账单估算'),
      h('div', { class: 'figure' }, moneyText(item.bill_cost_cny, { dataset: { role: 'bill', value: String(item.bill_cost_cny) } })),
      h('div', { class: 'muted small', title: LOG_NOTE }, '日志估算 ', moneyText(item.cost_cny, { dataset: { role: 'cost', value: String(item.cost_cny) } })),
    ),
    h('div', {}, h('div', { class: 'label' }, 'Token'), h('div', { class: 'figure' }, tokenText(item.total_tokens))),
    h('div', {}, h('div', { class: 'label' }, '事件'), h('div', { class: 'figure' }, countText(item.events))),
  );
}

function vendorCard(v) {
  return h(
    'article',
    { class: 'card vendor-card', dataset: { vendor: v.vendor } },
    h('div', { class: 'card-head' }, h('h3', {}, v.vendor), regionBadge(v.region)),
    cardFigures(v),
    budgetLine(v),
    v.has_api_billing ? h('div', { class: 'api-note' }, '官方账单 ', moneyText(v.api_cost_cny)) : null,
    balanceLine(v),
  );
}

// A row is one model on one tool, but the formula the service gives is the
// model's over every tool: then the formula says so, so that its result
// is not read as the row's figure.
function rowFormula(m) {
  const text = String(m.bill_formula ?? '');
  const results = [...text.matchAll(/= ¥([\d.]+)/g)];
  const total = results.length ? Number(results[results.length - 1][1]) : NaN;
  if (!Number.isFinite(total) || !fmt.isNumber(m.bill_cost_cny) || Math.abs(total - m.bill_cost_cny) < 0.005) return text;
  return `${m.display_name} 在全部工具的合计（本行只计 ${fmt.toolName(m.source)}）：${text}`;
}

// Spellings the price catalogue reads as one model, on the same tool, as one
// row, where its first spelling stands: tokens, calls and figures summed (each already rounded by the
// service, summed to the cent), the spellings listed, each one's formula
// under it.
function groupSpellings(rows, normalisedOf) {
  const groups = new Map();
  for (const m of rows) {
    const key = `${normalisedOf.get(m.model) || m.model}\u0000${m.source ?? ''}`;
    const g = groups.get(key);
    if (!g) {
      groups.set(key, { ...m, variants: [m] });
      continue;
    }
    g.variants.push(m);
    g.total_tokens += m.total_tokens;
    g.events += m.events;
    g.bill_cost_cny = Math.round(((g.bill_cost_cny ?? 0) + (m.bill_cost_cny ?? 0)) * 100) / 100;
    g.cost_cny = Math.round(((g.cost_cny ?? 0) + (m.cost_cny ?? 0)) * 100) / 100;
  }
  return [...groups.values()];  // in the service's order, a group where its first spelling is
}

function modelsTable(ungrouped, normalisedOf) {
  if (!ungrouped.length) return emptyState('暂无模型用量。');
  const rows = groupSpellings(ungrouped, normalisedOf);
  const onPrice = (model) => openPriceForm({ model, onSaved: redrawPage });
  const body = [];
  rows.forEach((m, i) => {
    body.push(
      h(
        'tr',
        { class: 'model-row', dataset: { model: m.model, source: m.source ?? '' } },
        h('td', { class: 'rank' }, String(i + 1)),
        h(
          'th',
          { scope: 'row' },
          h('div', { class: 'model-name' }, m.display_name),
          m.variants.length > 1
            ? h('div', { class: 'variants muted small', dataset: { role: 'variants' } }, `${m.variants.length} 种写法：`, h('span', { class: 'mono' }, m.variants.map((v) => v.model).join('、')))
            : m.display_name !== m.model ? h('div', { class: 'mono muted small' }, cut(m.model)) : null,
        ),
        h('td', {}, m.vendor),
        h('td', {}, fmt.toolName(m.source)),
        h('td', { class: 'r' }, tokenText(m.total_tokens)),
        h('td', { class: 'r' }, countText(m.events)),
        h(
          'td',
          { class: 'r' },
          h('div', { class: 'strong' }, moneyText(m.bill_cost_cny, { dataset: { role: 'bill', value: String(m.bill_cost_cny) } })),
          h('div', { class: 'muted small', title: `${LOG_NOTE}：${m.formula_display}` }, '日志 ', moneyText(m.cost_cny, { dataset: { role: 'cost', value: String(m.cost_cny) } })),
        ),
        h('td', {}, priceSourceBadge(m, onPrice)),
      ),
      h('tr', { class: `formula-row${isUnpriced(m) ? ' formula-row-guess' : ''}` }, h('td', {}), h('td', { colspan: '7', class: 'formula', dataset: { role: 'formula' } }, m.variants.length > 1 ? m.variants.map((v) => h('div', {}, `${v.model}：${rowFormula(v)}`)) : rowFormula(m))),
    );
  });
  return tableWrap(
    h(
      'table',
      { class: 'table table-models', dataset: { role: 'models-top' } },
      h('caption', { class: 'sr-only' }, '按账单估算排序的模型，每行下方为计算公式'),
      h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, '#'), h('th', { scope: 'col' }, '模型'), h('th', { scope: 'col' }, '厂商'), h('th', { scope: 'col' }, '工具'), h('th', { scope: 'col', class: 'r' }, 'Token'), h('th', { scope: 'col', class: 'r' }, '事件'), h('th', { scope: 'col', class: 'r' }, '账单估算'), h('th', { scope: 'col' }, '价格来源'))),
      h('tbody', {}, body),
    ),
  );
}

function platformCard(p) {
  return h(
    'article',
    { class: 'card platform-card', dataset: { platform: p.key } },
    h('div', { class: 'card-head' }, h('h3', {}, p.name), h('span', { class: 'muted small' }, p.vendor)),
    cardFigures(p),
    budgetLine(p),
  );
}

function apiBilling(billing, legend) {
  const conns = billing.connections || [];
  const lead = h('p', { class: 'panel-lead' }, legend.api_billing || '官方账单与日志估算分开统计，不参与加总。');
  if (!conns.length) {
    return [lead, emptyState('尚未同步任何厂商 API 账单。连接厂商 API 并同步后，这里显示官方账单与真实余额。')];
  }
  return [
    lead,
    tableWrap(
      h(
        'table',
        { class: 'table', dataset: { role: 'api-connections' } },
        h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, '连接'), h('th', { scope: 'col' }, '模型'), h('th', { scope: 'col', class: 'r' }, '官方账单'), h('th', { scope: 'col', class: 'r' }, 'Token'), h('th', { scope: 'col', class: 'r' }, '记录数'), h('th', { scope: 'col', class: 'r' }, '余额'), h('th', { scope: 'col' }, '最近同步'))),
        h(
          'tbody',
          {},
          conns.map((c) =>
            h(
              'tr',
              { dataset: { connection: String(c.connection_id) } },
              h('th', { scope: 'row' }, c.name),
              h('td', { class: 'mono small' }, c.model_id || '—'),
              h('td', { class: 'r strong' }, moneyText(c.api_cost_cny)),
              h('td', { class: 'r' }, tokenText(c.total_tokens)),
              h('td', { class: 'r' }, countText(c.record_count)),
              h('td', { class: 'r' }, moneyText(c.balance_cny)),
              h('td', {}, fmt.dateTime(c.last_synced_at)),
            ),
          ),
        ),
      ),
    ),
  ];
}

function idleVendors(list) {
  if (!list.length) return null;
  return h(
    'details',
    { class: 'idle' },
    h('summary', {}, `未使用的厂商（${list.length}）`),
    h(
      'ul',
      { class: 'chips' },
      list.map((v) => h('li', { class: 'chip', dataset: { vendor: v.vendor } }, h('strong', {}, v.vendor), ` · ${fmt.regionName(v.region)} · ${v.model_count} 个模型 · 预算 `, moneyText(v.budget_cny))),
    ),
  );
}

function drawSummary(s, boxes, normalisedOf) {
  boxes.totals.replaceChildren(periodCaption(s), totalsView(s.totals));
  boxes.vendors.replaceChildren(
    periodCaption(s),
    s.vendors.length ? h('div', { class: 'cards', dataset: { role: 'vendors' } }, s.vendors.map(vendorCard)) : emptyState('暂无厂商用量。'),
    idleVendors(s.registry_vendors_idle || []) || '',
  );
  boxes.models.replaceChildren(periodCaption(s), modelsTable(s.models_top, normalisedOf));
  boxes.platforms.replaceChildren(
    periodCaption(s),
    s.platforms.length ? h('div', { class: 'cards', dataset: { role: 'platforms' } }, s.platforms.map(platformCard)) : emptyState('暂无已知工具平台的用量。'),
  );
  boxes.api.replaceChildren(...apiBilling(s.api_billing || {}, s.formula_legend || {}));
  boxes.legend.replaceChildren(formulaLegend({ ...(s.formula_legend || {}), bill_estimate: s.totals.bill_formula_display, log_note: LOG_NOTE }));
}

function stat(label, value, role) {
  return h('div', { class: 'stat', dataset: { role } }, h('div', { class: 'label' }, label), h('div', { class: 'figure' }, value));
}

function drawInsights(ins) {
  const stats = h(
    'div',
    { class: 'stats' },
    // With a period, the service averages over its days, else over the last 7.
    stat(ins.period ? '时间段内日均 Token' : '近 7 日日均 Token', tokenText(ins.avg_daily_tokens), 'avg-tokens'),
    stat('日均成本', moneyText(ins.avg_daily_cost_cny), 'avg-cost'),
    stat('预算可用天数', ins.days_until_budget_exhausted === null || ins.days_until_budget_exhausted === undefined ? '—' : `约 ${ins.days_until_budget_exhausted} 天`, 'runway'),
    stat('高峰时段', ins.peak_hours && ins.peak_hours.length ? ins.peak_hours.join('、') : '—', 'peak'),
  );
  const topics = ins.user_topics || [];
  return [
    periodCaption(ins),
    stats,
    topics.length
      ? h(
          'div',
          { class: 'topics', dataset: { role: 'topics' } },
          topics.map((t) =>
            h(
              'article',
              { class: 'topic', dataset: { topic: t.id } },
              h('div', { class: 'topic-title' }, t.title),
              h('div', { class: 'topic-value' }, t.value),
              h('p', { class: 'topic-detail' }, t.detail),
              t.formula_display ? h('div', { class: 'formula' }, t.formula_display) : null,
            ),
          ),
        )
      : emptyState('数据还不够，暂无洞察。'),
  ];
}

export async function render(root) {
  const header = pageHeader('账单中心', '账单估算（旁附日志估算）与预算规划、官方账单与真实余额，两条轨道分开统计，从不相加。');
  root.append(header);
  const boxes = {
    totals: h('div', {}),
    vendors: h('div', {}),
    models: h('div', {}),
    platforms: h('div', {}),
    api: h('div', {}),
    legend: h('div', {}),
  };
  const insights = h('div', { dataset: { role: 'insights' } });
  root.append(
    boxes.totals,
    section('厂商', { id: 'vendors', note: '预算为规划数，与日志估算对比；余额只与官方账单对比' }, boxes.vendors),
    section('模型排行', { id: 'models', note: '成本最高的 20 个模型与工具组合，每行附账单估算的计算公式；参考价或待配置的模型可点价格来源设置单价' }, boxes.models),
    section('工具平台', { id: 'platforms', note: '按工具平台的月度预算' }, boxes.platforms),
    section('官方账单（API 同步）', { id: 'api-billing', className: 'panel-api' }, boxes.api),
    section('洞察', { id: 'insights' }, insights),
    boxes.legend,
  );
  // One answer fills five places: each shows the loading state, a failure
  // is told once, at the top, and only the latest request draws when periods
  // are chosen in quick turn.
  let latest = 0;
  const spellings = spellingsLoader();
  const loadSummary = async () => {
    const mine = ++latest;
    for (const box of Object.values(boxes)) box.replaceChildren(box === boxes.legend ? '' : loadingState());
    try {
      const [summary, normalisedOf] = await Promise.all([
        api.get(withDevice(withPeriod('/api/ledger/summary', control.period()), devices.device())),
        spellings(),
      ]);
      if (mine === latest) drawSummary(summary, boxes, normalisedOf);
    } catch (error) {
      if (mine !== latest) return;
      boxes.totals.replaceChildren(errorState(error, loadSummary));
      for (const box of Object.values(boxes)) {
        if (box !== boxes.totals) box.replaceChildren(box === boxes.legend ? '' : h('p', { class: 'muted small' }, '未能加载，见页首提示。'));
      }
    }
  };
  const load = () => Promise.all([loadSummary(), fill(insights, () => api.get(withPeriod('/api/ledger/insights', control.period())), drawInsights)]);
  const control = periodControl({ fallback: 'month', onChange: load });
  const devices = deviceControl({ onChange: load });
  header.append(control.node, devices.node);
  await load();
}
