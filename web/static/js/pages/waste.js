// 浪费诊断: where money is wasted. The waste findings (large inputs that
// missed the cache, large outputs the compression rules could shorten) with
// their tokens and money and the recommendation, the models nobody calls any
// more with the lifecycle figures, the Claude Code cache analysis, and the
// return-on-investment report.

import { api } from '../api.js';
import * as fmt from '../format.js';
import { periodCaption, periodControl, withPeriod } from '../period.js';
import { h, badge, fill, pageHeader, section, tokenText, moneyText, countText, emptyState, kpi, dataTable, cut } from '../ui.js';

const INACTIVE_CHOICES = [7, 14, 30, 60, 90, 180];

function pct(value, role) {
  return h('span', { class: 'num', dataset: { role, value: String(value ?? '') } }, fmt.percent(value));
}

// The money side of a finding comes from the savings estimate the report carries.
function findingMoney(finding, roi) {
  const s = roi.potential_savings;
  return finding.category === '缓存未命中' ? s.cache_optimization.cost_saved_cny : s.rtk_compression.cost_saved_cny;
}

function drawFindings([waste, roi]) {
  const caption = periodCaption(waste);
  if (!waste.diagnoses.length) return [caption, emptyState('没有发现可以用模型价格解释的浪费。')];
  return [caption, ...waste.diagnoses.map((f) =>
    h(
      'article',
      { class: 'finding', dataset: { role: 'finding', category: f.category } },
      h('h3', { class: 'sub-title' }, f.category, ' ', badge(f.severity === 'high' ? '高' : f.severity, 'warn')),
      h('p', { dataset: { role: 'description' } }, f.description),
      h(
        'div',
        { class: 'kpis' },
        kpi('wasted', '可节省 Token', tokenText(f.wasted_tokens, { dataset: { role: 'wasted', value: String(f.wasted_tokens) } })),
        kpi('money', '折合金额', moneyText(findingMoney(f, roi), { dataset: { role: 'money' } })),
        kpi('events', '涉及事件', countText(f.affected_events, { dataset: { role: 'affected' } })),
      ),
      dataTable(
        'finding-sources',
        `${f.category}按来源`,
        [['来源'], ['事件', true], [f.category === '缓存未命中' ? '未命中输入' : '大输出', true], ...(f.category === '缓存未命中' ? [] : [['估算可省', true]])],
        f.by_source.map((s) =>
          h(
            'tr',
            { dataset: { source: s.source } },
            h('th', { scope: 'row' }, fmt.toolName(s.source)),
            h('td', { class: 'r' }, countText(s.events)),
            h('td', { class: 'r' }, tokenText(s.input_tokens ?? s.output_tokens)),
            f.category === '缓存未命中' ? null : h('td', { class: 'r' }, tokenText(s.estimate_tokens)),
          ),
        ),
      ),
      h('p', { class: 'note', dataset: { role: 'recommendation' } }, '建议：', f.recommendation),
    ),
  )];
}

function drawLifecycle(l) {
  return h(
    'div',
    { class: 'kpis', dataset: { role: 'lifecycle' } },
    kpi('total', '模型总数', countText(l.total_models)),
    kpi('active', '近 7 天活跃', countText(l.active_models_7d)),
    kpi('new', '近 7 天新增', countText(l.new_models_7d)),
    kpi('dead', '30 天未调用', countText(l.dead_models_30d), h('span', {}, '占 ', pct(l.dead_model_rate, 'dead-rate'))),
  );
}

function drawDead(d) {
  const table = d.dead_models.length
    ? dataTable(
        'dead-models',
        '不活跃模型',
        [['模型'], ['厂商'], ['地区'], ['最后调用'], ['闲置天数', true], ['事件', true], ['Token', true], ['状态']],
        d.dead_models.map((m) =>
          h(
            'tr',
            { dataset: { model: m.model } },
            h('th', { scope: 'row', class: 'mono' }, cut(m.model)),
            h('td', {}, m.vendor || '—'),
            h('td', {}, m.region || '—'),
            h('td', {}, fmt.dateTime(m.last_seen)),
            h('td', { class: 'r', dataset: { col: 'days' } }, countText(m.days_since_last_use)),
            h('td', { class: 'r' }, countText(m.total_events)),
            h('td', { class: 'r' }, tokenText(m.total_tokens)),
            h('td', {}, badge(m.status, m.days_since_last_use >= 90 ? 'bad' : 'warn')),
          ),
        ),
      )
    : emptyState(`没有 ${d.inactive_days} 天以上未调用的模型。`);
  return [drawLifecycle(d.lifecycle), table];
}

function drawCache(c) {
  return [
    periodCaption(c),
    h(
      'div',
      { class: 'kpis', dataset: { role: 'cache-totals' } },
      kpi('hit-rate', 'Claude Code 命中率', pct(c.hit_rate, 'hit-rate')),
      kpi('hits', '命中', countText(c.hits)),
      kpi('created', '写入缓存', countText(c.created)),
      kpi('misses', '未命中', countText(c.misses), `共 ${fmt.count(c.total_events)} 次`),
    ),
    c.by_model.length
      ? dataTable(
          'cache-by-model',
          '各模型缓存命中',
          [['模型'], ['事件', true], ['命中', true], ['命中率', true]],
          c.by_model.map((m) => h('tr', { dataset: { model: m.model } }, h('th', { scope: 'row', class: 'mono' }, cut(m.model)), h('td', { class: 'r' }, countText(m.events)), h('td', { class: 'r' }, countText(m.hits)), h('td', { class: 'r' }, pct(m.rate)))),
        )
      : emptyState('暂无带模型名的事件。'),
  ];
}

function drawRoi(r) {
  const s = r.potential_savings;
  return [
    periodCaption(r),
    h(
      'div',
      { class: 'kpis', dataset: { role: 'roi-summary' } },
      kpi('tokens', '总 Token', tokenText(r.summary.total_tokens)),
      kpi('cost', '日志估算成本', moneyText(r.summary.estimated_cost_cny, { dataset: { role: 'roi-cost' } })),
      kpi('compression', '输出压缩可省', moneyText(s.rtk_compression.cost_saved_cny), h('span', {}, tokenText(s.rtk_compression.tokens_saved))),
      kpi('cache', '缓存优化可省', moneyText(s.cache_optimization.cost_saved_cny), h('span', {}, tokenText(s.cache_optimization.tokens_saved))),
      kpi('total', '合计可省', moneyText(s.total_savings_cny, { dataset: { role: 'roi-total' } }), h('span', {}, '占成本 ', pct(s.savings_pct, 'roi-pct'))),
    ),
    h('p', { class: 'basis', dataset: { role: 'basis' } }, s.basis, s.unpriced_models ? `（日志估算的价格表中 ${s.unpriced_models} 个模型没有单价，不计入节省）` : ''),
    r.by_model.length
      ? dataTable(
          'roi-by-model',
          '各模型成本',
          [['模型'], ['事件', true], ['输入', true], ['输出', true], ['成本', true]],
          r.by_model.map((m) => h('tr', {}, h('th', { scope: 'row', class: 'mono' }, cut(m.model)), h('td', { class: 'r' }, countText(m.events)), h('td', { class: 'r' }, tokenText(m.input_tokens)), h('td', { class: 'r' }, tokenText(m.output_tokens)), h('td', { class: 'r' }, moneyText(m.cost_cny)))),
        )
      : emptyState('暂无用量。'),
  ];
}

export async function render(root) {
  const header = pageHeader('浪费诊断', '哪些钱花得冤：未命中缓存的大输入、可压缩的大输出、没人再用的模型。');
  root.append(header);
  const findingsBox = h('div', { dataset: { role: 'findings' } });
  const deadBox = h('div', { dataset: { role: 'dead' } });
  const cacheBox = h('div', { dataset: { role: 'cache' } });
  const roiBox = h('div', { dataset: { role: 'roi' } });
  const daysSelect = h(
    'select',
    { class: 'input input-small', id: 'inactive-days', dataset: { role: 'inactive-days' }, 'aria-label': '闲置天数' },
    INACTIVE_CHOICES.map((d) => h('option', { value: String(d), selected: d === 30 }, `${d} 天`)),
  );
  const loadDead = () => fill(deadBox, () => api.get(`/api/analysis/dead-models?inactive_days=${daysSelect.value}`), drawDead);
  daysSelect.addEventListener('change', loadDead);
  root.append(
    section('浪费发现', { id: 'findings', note: '只计入能用模型价格解释的两类：有缓存分档的模型上未命中缓存的大输入，以及压缩规则能缩短的大输出' }, findingsBox),
    section('模型生命周期', { id: 'dead', note: '按最后一次调用距今的整天数', actions: h('label', { class: 'toolbar' }, '闲置至少 ', daysSelect) }, deadBox),
    section('缓存分析', { id: 'cache', note: '命中率只统计 Claude Code 的事件；按模型一栏覆盖全部来源' }, cacheBox),
    section('投入产出报告', { id: 'roi', note: '日志估算成本与节省估算用同一套价格' }, roiBox),
  );
  // The lifecycle counts days since each model's last call, up to now,
  // whatever the period.
  const load = () => {
    const chosen = control.period();
    const roi = () => api.get(withPeriod('/api/report/roi', chosen));
    return Promise.all([
      fill(findingsBox, () => Promise.all([api.get(withPeriod('/api/analysis/waste', chosen)), roi()]), drawFindings),
      fill(cacheBox, () => api.get(withPeriod('/api/analysis/cache', chosen)), drawCache),
      fill(roiBox, roi, drawRoi),
    ]);
  };
  const control = periodControl({ fallback: 'all', onChange: load });
  header.append(control.node);
  await Promise.all([load(), loadDead()]);
}
