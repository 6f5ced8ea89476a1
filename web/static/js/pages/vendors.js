// 厂商与模型: spend per vendor and region, the domestic / international
// comparison with its insight, a searchable, sortable table of the models in
// the usage data, and one model's detail with its daily trend and lifecycle.

import { api } from '../api.js';
import * as fmt from '../format.js';
import * as charts from '../charts.js';
import { periodCaption, periodControl, withPeriod } from '../period.js';
import { h, badge, fill, pageHeader, section, tokenText, moneyText, countText, emptyState, kpi, dataTable } from '../ui.js';
import { BILL_INCLUDES, LOG_NOTE, logLine, openPriceForm, priceSourceBadge, redrawPage, referenceLine, spellingsLoader } from '../prices.js';

const SORTS = [
  ['tokens', 'Token 最多'],
  ['cost', '花费最多'],
  ['events', '调用最多'],
  ['last_seen', '最近使用'],
  ['name', '名称'],
];

// Model names go into the path encoded twice: the service decodes the path
// once more, so that a name holding a slash stays one segment.
export function modelPath(name) {
  return `/api/models/${encodeURIComponent(encodeURIComponent(name))}`;
}

// Spellings the price catalogue reads as one model (its normalised name) as
// one row: calls, tokens and estimates of every spelling summed, the
// spellings listed under the name; the row opens the busiest spelling.
export function groupSpellings(models, normalisedOf) {
  const groups = new Map();
  for (const m of models) {
    const key = normalisedOf.get(m.model) || m.model;
    const g = groups.get(key);
    if (!g) {
      groups.set(key, { ...m, variants: [m.model] });
      continue;
    }
    g.variants.push(m.model);
    g.total_events += m.total_events;
    g.total_tokens += m.total_tokens;
    g.bill_cost_cny = (g.bill_cost_cny ?? 0) + (m.bill_cost_cny ?? 0);
    g.cost_cny = (g.cost_cny ?? 0) + (m.cost_cny ?? 0);
    if (String(m.last_seen ?? '') > String(g.last_seen ?? '')) g.last_seen = m.last_seen;
    g.bill_formula = null;
  }
  return [...groups.values()];
}

function pct(value, role) {
  return h('span', { class: 'num', dataset: { role, value: String(value ?? '') } }, fmt.percent(value));
}

// The summary with the log estimate of the same period as 总览 answers it:
// one figure, rounded once by the service.
async function loadVendors(period) {
  const [summary, dashboard] = await Promise.all([api.get(withPeriod('/api/vendors/summary', period)), api.get(withPeriod('/api/dashboard/summary', period))]);
  return { ...summary, log_estimate_cny: dashboard.estimated_cost_cny };
}

function drawVendors(s) {
  const r = s.region_summary;
  return [
    periodCaption(s),
    h(
      'div',
      { class: 'kpis', dataset: { role: 'region-summary' } },
      kpi(
        'cost',
        '账单估算',
        moneyText(s.bill_cost_cny, { dataset: { role: 'bill-estimate', value: String(s.bill_cost_cny) } }),
        h('div', {}, h('div', { title: s.bill_formula_display }, BILL_INCLUDES), referenceLine(s.bill_reference_cost_cny), logLine(s.log_estimate_cny)),
      ),
      kpi('domestic', '国内 Token', tokenText(r.domestic.total_tokens), h('span', {}, '占 ', pct(r.domestic.pct, 'domestic-pct'))),
      kpi('international', '国际 Token', tokenText(r.international.total_tokens), h('span', {}, '占 ', pct(r.international.pct, 'international-pct'))),
    ),
    s.vendors.length
      ? dataTable(
          'vendor-table',
          '各厂商用量与花费',
          [['厂商'], ['地区'], ['模型数', true], ['事件', true], ['Token', true], ['账单估算', true], ['日志估算', true]],
          s.vendors.map((v) =>
            h(
              'tr',
              { dataset: { vendor: v.vendor } },
              h('th', { scope: 'row' }, v.vendor),
              h('td', {}, fmt.regionName(v.region)),
              h('td', { class: 'r' }, countText(v.models.length)),
              h('td', { class: 'r' }, countText(v.events)),
              h('td', { class: 'r' }, tokenText(v.total_tokens)),
              h('td', { class: 'r strong', dataset: { col: 'bill' } }, moneyText(v.bill_cost_cny)),
              h('td', { class: 'r muted', dataset: { col: 'cost' }, title: LOG_NOTE }, moneyText(v.cost_cny)),
            ),
          ),
        )
      : emptyState('暂无用量。导入或扫描日志后这里按厂商汇总。'),
  ];
}

function drawComparison(c) {
  const side = (key, label, r) =>
    h(
      'div',
      { class: 'kpi', dataset: { kpi: key } },
      h('div', { class: 'kpi-label' }, label),
      h('div', { class: 'kpi-value' }, moneyText(r.cost_cny)),
      h('div', { class: 'kpi-sub' }, tokenText(r.tokens), ` · 每元 ${fmt.count(r.efficiency)} Token · 缓存命中 `, pct(r.cache_hit_rate), ` · Token 占 `, pct(r.tokens_pct), ` · 花费占 `, pct(r.cost_pct)),
    );
  return [
    periodCaption(c),
    h('div', { class: 'kpis' }, side('domestic', '国内模型', c.domestic), side('international', '国际模型', c.international)),
    c.insight
      ? h('p', { class: 'basis', dataset: { role: 'insight' } }, badge('结论', 'ok'), ' ', c.insight)
      : h('p', { class: 'muted', dataset: { role: 'no-insight' } }, '国内与国际模型都有已计价的用量时才给出结论。'),
  ];
}

function drawDetail(d, life, cleanupChart) {
  const trend = d.trend.length ? charts.dailyTrend(d.trend) : null;
  if (trend) cleanupChart(trend.destroy);
  return [
    periodCaption(d),
    h('h3', { class: 'sub-title mono', dataset: { role: 'detail-name' } }, d.model, ' ', d.governance_tags.map((t) => badge(t.label, t.severity === 'info' ? 'ok' : t.severity === 'low' ? 'neutral' : 'warn', { title: t.description, dataset: { role: 'tag' } }))),
    h(
      'div',
      { class: 'kpis' },
      kpi('vendor', '厂商', d.vendor || '未收录', d.region ? fmt.regionName(d.region) : ''),
      kpi('tokens', 'Token', tokenText(d.total_tokens, { dataset: { role: 'detail-tokens', value: String(d.total_tokens) } }), `${fmt.count(d.total_events)} 次调用 · ${fmt.count(d.sessions)} 个会话`),
      kpi('cost', '花费', moneyText(d.cost_cny, { dataset: { role: 'detail-cost' } }), d.formula_display),
      kpi('cache', '缓存命中率', pct(d.cache_hit_rate, 'detail-cache')),
      kpi('price', '单价（每百万）', `输入 ${fmt.price(d.pricing.input_price_per_m, d.pricing.currency)} · 输出 ${fmt.price(d.pricing.output_price_per_m, d.pricing.currency)}`),
    ),
    h(
      'div',
      { class: 'kpis', dataset: { role: 'model-lifecycle' } },
      kpi('status', '状态', life.governance_status),
      kpi('alive', '首次出现', fmt.daysAgo(life.total_days_alive), h('span', { dataset: { role: 'first-seen' } }, fmt.dateTime(life.first_seen))),
      kpi('idle', '最后调用', fmt.daysAgo(life.days_since_last_use), h('span', { dataset: { role: 'last-seen' } }, fmt.dateTime(life.last_seen))),
      kpi('active-days', '活跃天数', countText(life.active_days)),
    ),
    trend ? trend.node : emptyState('没有可按日期统计的事件。'),
    d.by_source.length
      ? dataTable('detail-sources', '按来源', [['来源'], ['事件', true], ['Token', true]], d.by_source.map((s) => h('tr', {}, h('th', { scope: 'row' }, fmt.toolName(s.source)), h('td', { class: 'r' }, countText(s.events)), h('td', { class: 'r' }, tokenText(s.tokens)))))
      : null,
  ];
}

export async function render(root) {
  const header = pageHeader('厂商与模型', '按厂商和地区看花费，对比国内与国际模型，逐个查看模型的趋势和生命周期。');
  root.append(header);
  const vendorBox = h('div', { dataset: { role: 'vendors' } });
  const comparisonBox = h('div', { dataset: { role: 'comparison' } });
  const modelsBox = h('div', { dataset: { role: 'models' } });
  const detailBox = h('div', { dataset: { role: 'detail' } }, emptyState('在上面的表格中选择一个模型。'));
  const search = h('input', { type: 'search', class: 'input', placeholder: '搜索模型名', 'aria-label': '搜索模型', dataset: { role: 'search' } });
  const vendorFilter = h('input', { type: 'search', class: 'input input-small', placeholder: '厂商', 'aria-label': '按厂商筛选', dataset: { role: 'vendor-filter' } });
  const sort = h('select', { class: 'input input-small', 'aria-label': '排序', dataset: { role: 'sort' } }, SORTS.map(([value, label]) => h('option', { value }, label)));
  let destroyChart = null;
  let shown = null;
  const dropChart = () => {
    if (destroyChart) destroyChart();
    destroyChart = null;
  };

  const showDetail = (name) => {
    shown = name;
    dropChart();
    return fill(
      detailBox,
      () => Promise.all([api.get(withPeriod(modelPath(name), control.period())), api.get(`${modelPath(name)}/lifecycle`)]),
      ([d, life]) => drawDetail(d, life, (fn) => (destroyChart = fn)),
    );
  };

  const drawModels = ([reply, normalisedOf]) => [periodCaption(reply), modelTable(groupSpellings(reply.models, normalisedOf))];
  const modelTable = (models) =>
    models.length
      ? dataTable(
          'model-table',
          '模型列表',
          [['模型'], ['厂商'], ['地区'], ['调用', true], ['Token', true], ['账单估算', true], ['价格来源'], ['最后调用']],
          models.map((m) =>
            h(
              'tr',
              { dataset: { model: m.model } },
              h(
                'th',
                { scope: 'row' },
                h('button', { type: 'button', class: 'link-button mono cut', title: m.model, dataset: { role: 'open-model' }, onclick: () => showDetail(m.model) }, m.model),
                m.variants.length > 1 ? h('span', { class: 'variants', dataset: { role: 'variants' } }, `${m.variants.length} 种写法：`, h('span', { class: 'mono' }, m.variants.join('、'))) : null,
              ),
              h('td', {}, m.vendor || '—'),
              h('td', {}, m.region ? fmt.regionName(m.region) : '—'),
              h('td', { class: 'r' }, countText(m.total_events)),
              h('td', { class: 'r' }, tokenText(m.total_tokens)),
              h(
                'td',
                { class: 'r' },
                h('div', { class: 'strong', title: m.bill_formula }, moneyText(m.bill_cost_cny, { dataset: { col: 'bill' } })),
                h('div', { class: 'muted small', title: LOG_NOTE }, '日志 ', moneyText(m.cost_cny, { dataset: { col: 'cost' } })),
              ),
              h('td', {}, m.bill_price_source ? priceSourceBadge(m, (model) => openPriceForm({ model, onSaved: redrawPage })) : h('span', { class: 'muted' }, '—')),
              h('td', {}, fmt.dateTime(m.last_seen)),
            ),
          ),
        )
      : emptyState('没有符合条件的模型。');

  const loadModels = () => {
    const q = new URLSearchParams({ sort: sort.value, limit: '200' });
    if (search.value.trim()) q.set('search', search.value.trim());
    if (vendorFilter.value.trim()) q.set('vendor', vendorFilter.value.trim());
    return fill(modelsBox, () => Promise.all([api.get(withPeriod(`/api/models?${q}`, control.period())), spellings()]), drawModels);
  };
  const spellings = spellingsLoader();
  let timer = null;
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(loadModels, 250);
  };
  search.addEventListener('input', later);
  vendorFilter.addEventListener('input', later);
  sort.addEventListener('change', loadModels);

  root.append(
    section('厂商花费', { id: 'vendors', note: '按模型归属的厂商汇总账单估算，旁附日志估算；未收录的模型计入“未识别厂商”' }, vendorBox),
    section('国内与国际对比', { id: 'comparison', note: '只统计目录中收录的模型；效率为每元可买的 Token' }, comparisonBox),
    section('模型', { id: 'models', actions: h('div', { class: 'toolbar' }, search, vendorFilter, sort) }, modelsBox),
    section('模型详情', { id: 'model-detail' }, detailBox),
  );
  const load = () =>
    Promise.all([
      fill(vendorBox, () => loadVendors(control.period()), drawVendors),
      fill(comparisonBox, () => api.get(withPeriod('/api/vendors/regional-comparison', control.period())), drawComparison),
      loadModels(),
      shown ? showDetail(shown) : null,
    ]);
  const control = periodControl({ fallback: 'all', onChange: load });
  header.append(control.node);
  await load();
  return () => {
    clearTimeout(timer);
    dropChart();
  };
}
