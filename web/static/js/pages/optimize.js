// 优化: what compressing tool outputs could save, rule by rule and tool by
// tool (the estimate over the chosen period's events), the RTK tool's status, the
// real compression of the largest outputs ("应用") with each measured event's
// tokens before and after, and the comparison of estimate and measurement.

import { api } from '../api.js';
import * as fmt from '../format.js';
import { periodCaption, periodControl, withPeriod } from '../period.js';
import { h, badge, fill, pageHeader, section, tokenText, moneyText, countText, emptyState, tableWrap, setMessage, busy, errorMessage } from '../ui.js';

function kpi(id, label, value, sub) {
  return h('div', { class: 'kpi', dataset: { kpi: id } }, h('div', { class: 'kpi-label' }, label), h('div', { class: 'kpi-value' }, value), sub ? h('div', { class: 'kpi-sub' }, sub) : null);
}

function pctText(value, attrs = {}) {
  return h('span', { class: 'num', dataset: { value: String(value ?? '') }, ...attrs }, fmt.percent(value));
}

// A saved fraction (0..1) of one measurement as a percentage.
function fractionText(value) {
  return h('span', { class: 'num', dataset: { value: String(value ?? '') } }, fmt.isNumber(value) ? `${(value * 100).toFixed(1)}%` : '—');
}

function th(text, right) {
  return h('th', { scope: 'col', class: right ? 'r' : null }, text);
}

function drawStatus(status) {
  return h(
    'div',
    { class: 'rtk-status', dataset: { role: 'rtk-status', installed: String(status.installed) } },
    h('p', {}, status.installed ? badge('已安装', 'ok') : badge('未安装', 'warn'), ' ', h('span', { dataset: { role: 'rtk-message' } }, status.message)),
    h('p', {}, h('a', { href: status.install_url, target: '_blank', rel: 'noopener noreferrer', dataset: { role: 'install-link' } }, status.installed ? 'RTK 项目主页' : '安装 RTK'), h('span', { class: 'muted' }, ` ${status.install_url}`)),
  );
}

function drawEstimate(a, rules) {
  const info = new Map(rules.map((r) => [r.id, r]));
  const kpis = h(
    'div',
    { class: 'kpis' },
    kpi('before', '输入合计', tokenText(a.total_before), '时间段内事件的输入 Token（工具输出回到模型时计入输入）'),
    kpi('after', '规则处理后', tokenText(a.total_after), '逐条规则扣减后剩余'),
    kpi('saved', '预计节省', tokenText(a.savings_tokens), h('span', {}, '占输入 ', pctText(a.savings_pct, { dataset: { role: 'savings-pct', value: String(a.savings_pct) } }))),
    kpi('money', '预计节省金额', moneyText(a.savings_cny), '按各模型真实输入单价折算（分缓存档的按未命中价）'),
  );
  const ruleTable = tableWrap(
    h(
      'table',
      { class: 'table', dataset: { role: 'by-rule' } },
      h('caption', { class: 'sr-only' }, '各规则的估算节省'),
      h('thead', {}, h('tr', {}, th('规则'), th('说明'), th('假设压缩比', true), th('适用输入', true), th('预计节省', true), th('节省金额', true))),
      h(
        'tbody',
        {},
        a.by_rule.map((r) =>
          h(
            'tr',
            { dataset: { rule: r.rule_id } },
            h('th', { scope: 'row' }, r.rule_name, info.get(r.rule_id) ? h('span', { class: 'muted' }, ` ${info.get(r.rule_id).action === 'filter' ? '过滤' : '压缩'}`) : null),
            h('td', { class: 'muted' }, info.get(r.rule_id)?.description ?? '', r.note ? h('div', { class: 'note', dataset: { role: 'note' } }, r.note) : null),
            h('td', { class: 'r', dataset: { col: 'ratio' } }, info.get(r.rule_id)?.savings_pct ?? ''),
            h('td', { class: 'r', dataset: { col: 'applicable' } }, tokenText(r.applicable_tokens)),
            h('td', { class: 'r', dataset: { col: 'saved' } }, tokenText(r.estimated_savings)),
            h('td', { class: 'r strong', dataset: { col: 'money' } }, moneyText(r.savings_cny)),
          ),
        ),
      ),
    ),
  );
  const toolTable = a.by_tool.length
    ? tableWrap(
        h(
          'table',
          { class: 'table', dataset: { role: 'by-tool' } },
          h('caption', { class: 'sr-only' }, '各工具的估算节省'),
          h('thead', {}, h('tr', {}, th('工具'), th('输入', true), th('处理后', true), th('预计节省', true))),
          h(
            'tbody',
            {},
            a.by_tool.map((t) =>
              h(
                'tr',
                { dataset: { source: t.source } },
                h('th', { scope: 'row' }, fmt.toolName(t.source)),
                h('td', { class: 'r', dataset: { col: 'before' } }, tokenText(t.before)),
                h('td', { class: 'r', dataset: { col: 'after' } }, tokenText(t.after)),
                h('td', { class: 'r', dataset: { col: 'savings' } }, tokenText(t.savings)),
              ),
            ),
          ),
        ),
      )
    : emptyState('暂无工具输出，导入用量后这里会按工具分摊节省。');
  return [periodCaption(a), kpis, h('h3', { class: 'sub-title' }, '按规则'), ruleTable, h('h3', { class: 'sub-title' }, '按工具'), toolTable];
}

function drawApplied(result) {
  const items = result.real_applied || [];
  if (!items.length) return null;
  return tableWrap(
    h(
      'table',
      { class: 'table', dataset: { role: 'measured' } },
      h('caption', { class: 'sr-only' }, '实测压缩的事件'),
      h('thead', {}, h('tr', {}, th('事件'), th('工具'), th('模型'), th('命中规则'), th('压缩前', true), th('压缩后', true), th('节省', true))),
      h(
        'tbody',
        {},
        items.map((m) =>
          h(
            'tr',
            { dataset: { event: String(m.event_id) } },
            h('th', { scope: 'row', class: 'mono' }, `#${m.event_id}`),
            h('td', {}, fmt.toolName(m.source)),
            h('td', { class: 'mono' }, m.model ?? '—'),
            h('td', { class: 'mono' }, m.rules.join(' → ')),
            h('td', { class: 'r', dataset: { col: 'before' } }, countText(m.before_tokens)),
            h('td', { class: 'r', dataset: { col: 'after' } }, countText(m.after_tokens)),
            h('td', { class: 'r', dataset: { col: 'pct' } }, fractionText(m.savings_pct)),
          ),
        ),
      ),
    ),
  );
}

function drawComparison(c, estimatePct) {
  const measuredPct = c.rtk_applied ? Number(((1 - c.applied_ratio) * 100).toFixed(1)) : null;
  const rows = c.before.by_tool.map((b, i) => ({ source: b.source, before: b.output, after: c.after.by_tool[i]?.output ?? b.output }));
  return [
    periodCaption(c),
    h('p', { class: 'basis', dataset: { role: 'basis' } }, c.basis),
    h(
      'div',
      { class: 'kpis' },
      kpi('estimate-pct', '规则估算节省', pctText(estimatePct), '按规则逐条扣减'),
      kpi('measured-pct', '实测节省', measuredPct === null ? h('span', { class: 'num muted' }, '未实测') : pctText(measuredPct), c.rtk_applied ? `${c.rules_applied} 条样本：${fmt.count(c.sample_before_tokens)} → ${fmt.count(c.sample_after_tokens)} tokens` : '应用后按实测压缩比外推'),
      kpi('projected', '外推可省', tokenText(c.savings.tokens), h('span', {}, moneyText(c.savings.cny, { dataset: { role: 'projected-money', value: String(c.savings.cny) } }))),
    ),
    rows.length
      ? tableWrap(
          h(
            'table',
            { class: 'table', dataset: { role: 'comparison' } },
            h('caption', { class: 'sr-only' }, '各工具输出：现在与外推'),
            h('thead', {}, h('tr', {}, th('工具'), th('现在', true), th('压缩后（外推）', true))),
            h(
              'tbody',
              {},
              rows.map((r) => h('tr', { dataset: { source: r.source } }, h('th', { scope: 'row' }, fmt.toolName(r.source)), h('td', { class: 'r', dataset: { col: 'before' } }, tokenText(r.before)), h('td', { class: 'r', dataset: { col: 'after' } }, tokenText(r.after)))),
            ),
          ),
        )
      : emptyState('暂无输出数据。'),
  ];
}

export async function render(root, { service }) {
  const header = pageHeader('优化', '压缩工具输出能省多少：按日志实际命中的规则估算，再用 RTK 对最长的历史输出实测。');
  root.append(header);
  const statusBox = h('div', { dataset: { role: 'rtk' } });
  const estimateBox = h('div', { dataset: { role: 'estimate' } });
  const comparisonBox = h('div', { dataset: { role: 'comparison-box' } });
  const applyMessage = h('div', { class: 'form-message', dataset: { role: 'apply-message' } });
  const appliedBox = h('div', { dataset: { role: 'applied' } });
  const applyButton = h('button', { type: 'button', class: 'btn btn-primary', dataset: { role: 'apply' } }, '应用');
  const analyzeButton = h('button', { type: 'button', class: 'btn', dataset: { role: 'analyze' } }, '运行分析');
  let estimatePct = 0;

  const loadEstimate = () =>
    fill(
      estimateBox,
      () => Promise.all([api.post(withPeriod('/api/optimize/analyze', control.period())), api.get('/api/optimize/rules')]),
      ([analysis, rules]) => {
        estimatePct = analysis.savings_pct;
        return drawEstimate(analysis, rules.rules);
      },
    );
  const loadComparison = () => fill(comparisonBox, () => api.get(withPeriod('/api/optimize/comparison', control.period())), (c) => drawComparison(c, estimatePct));
  const control = periodControl({
    fallback: 'all',
    onChange: async () => {
      await loadEstimate();
      await loadComparison();
    },
  });
  header.append(control.node);

  analyzeButton.addEventListener('click', () => busy(analyzeButton, async () => {
    await loadEstimate();
    await loadComparison();
  }));
  applyButton.addEventListener('click', () =>
    busy(applyButton, async () => {
      setMessage(applyMessage, 'RTK 压缩进行中，最长可能需要几分钟…', 'info');
      appliedBox.replaceChildren();
      try {
        const result = await api.post('/api/optimize/apply');
        setMessage(applyMessage, result.message, result.status === 'applied' ? 'ok' : 'info');
        const table = drawApplied(result);
        if (table) appliedBox.replaceChildren(table);
      } catch (error) {
        setMessage(applyMessage, `应用失败：${errorMessage(error)}`, 'error');
      }
      await loadComparison();
    }),
  );
  if (service.readOnly) applyButton.title = '只读实例不能执行真实压缩';

  root.append(
    section('RTK 工具', { id: 'rtk', note: '真实压缩由本机的 RTK 命令行工具完成；未安装时只显示估算' }, statusBox),
    section(
      '规则估算',
      {
        id: 'estimate',
        note: '规则压缩的是 git、测试、构建等工具的输出，这些输出作为输入回到模型。日志只记每次调用的 Token 总数，没有单独记下工具输出：这里把压缩比用在命中规则的调用的输入上（分缓存档的模型只计未命中缓存的输入），每条规则只从前面规则剩下的部分中扣减，再按各模型真实输入单价折算。这是估算，不是已经多花的 Token；模型自己的输出不计入。',
        actions: analyzeButton,
      },
      estimateBox,
    ),
    section('真实压缩', { id: 'apply', note: ['对输出最长的约 10 个事件运行 RTK，按 ', h('code', {}, 'cl100k_base'), ' 编码计数压缩前后的 Token'], actions: applyButton }, applyMessage, appliedBox),
    section('估算与实测对比', { id: 'comparison', note: '实测样本的压缩比外推到全部输出' }, comparisonBox),
  );
  await Promise.all([fill(statusBox, () => api.get('/api/optimize/rtk'), drawStatus), loadEstimate()]);
  await loadComparison();
}
