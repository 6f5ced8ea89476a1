// 告警: the alert rules with their switch and threshold, a check on demand
// ("立即检查"), the firing history and the summary of recent firings.

import { api } from '../api.js';
import * as fmt from '../format.js';
import { h, badge, fill, pageHeader, section, countText, emptyState, kpi, dataTable, setMessage, busy, errorMessage, toast } from '../ui.js';

function drawSummary(s) {
  return h(
    'div',
    { class: 'kpis', dataset: { role: 'alert-summary' } },
    kpi('rules', '规则', countText(s.total_rules)),
    kpi('enabled', '已启用', countText(s.enabled_rules, { dataset: { role: 'enabled-count', value: String(s.enabled_rules) } })),
    kpi('recent', '近期未处理告警', countText(s.recent_fired_count, { dataset: { role: 'recent-count', value: String(s.recent_fired_count) } }), s.recent_fired[0]?.message ?? '暂无'),
  );
}

function drawHistory({ history }) {
  if (!history.length) return emptyState('还没有触发过告警。');
  return dataTable(
    'history',
    '告警历史',
    [['时间'], ['规则'], ['内容'], ['当前值', true], ['阈值', true]],
    history.map((row) =>
      h(
        'tr',
        { dataset: { id: String(row.id) } },
        h('td', {}, fmt.dateTime(row.fired_at)),
        h('th', { scope: 'row' }, row.rule_name ?? '已删除的规则'),
        h('td', { dataset: { role: 'message' } }, row.message),
        h('td', { class: 'r' }, fmt.shortest(row.metric_value)),
        h('td', { class: 'r' }, fmt.shortest(row.threshold_value)),
      ),
    ),
  );
}

export async function render(root, { service }) {
  root.append(pageHeader('告警', '六条默认规则对照用量检查；触发的告警只记录在本机，不会发送到任何地方。'));
  const summaryBox = h('div', { dataset: { role: 'summary' } });
  const rulesBox = h('div', { dataset: { role: 'rules' } });
  const historyBox = h('div', { dataset: { role: 'history-box' } });
  const checkMessage = h('div', { class: 'form-message', dataset: { role: 'check-message' } });
  const checkButton = h('button', { type: 'button', class: 'btn btn-primary', dataset: { role: 'check' } }, '立即检查');

  const loadSummary = () => fill(summaryBox, () => api.get('/api/alerts/summary'), drawSummary);
  const loadHistory = () => fill(historyBox, () => api.get('/api/alerts/history?limit=50'), drawHistory);

  async function save(rule, change, control) {
    try {
      await api.patch(`/api/alerts/rules/${rule.id}`, change);
      toast(`已保存：${rule.name}`);
      await Promise.all([loadRules(), loadSummary()]);
    } catch (error) {
      toast(`保存失败：${errorMessage(error)}`, 'error');
      control?.focus();
    }
  }

  function drawRules({ rules }) {
    return dataTable(
      'rule-table',
      '告警规则',
      [['启用'], ['规则'], ['指标'], ['阈值'], ['最近触发']],
      rules.map((rule) => {
        const toggle = h('input', { type: 'checkbox', checked: rule.enabled ? true : null, 'aria-label': `启用 ${rule.name}`, dataset: { role: 'enabled' } });
        toggle.addEventListener('change', () => save(rule, { enabled: toggle.checked }, toggle));
        const input = h('input', { type: 'number', step: 'any', class: 'input input-small', value: String(rule.threshold ?? 0), 'aria-label': `${rule.name} 阈值`, dataset: { role: 'threshold' } });
        const saveButton = h('button', { type: 'button', class: 'btn btn-small', dataset: { role: 'save-threshold' } }, '保存');
        saveButton.addEventListener('click', () => {
          const value = Number(input.value);
          if (input.value.trim() === '' || !Number.isFinite(value)) {
            toast('阈值必须是数字', 'error');
            input.focus();
            return;
          }
          busy(saveButton, () => save(rule, { threshold: value }, input));
        });
        return h(
          'tr',
          { dataset: { rule: String(rule.id), metric: rule.metric } },
          h('td', {}, toggle),
          h('th', { scope: 'row' }, rule.name),
          h('td', { class: 'mono' }, rule.metric),
          h('td', {}, h('div', { class: 'toolbar' }, input, saveButton)),
          h('td', { dataset: { role: 'last-fired' } }, rule.last_fired_at ? fmt.dateTime(rule.last_fired_at) : '—'),
        );
      }),
    );
  }
  const loadRules = () => fill(rulesBox, () => api.get('/api/alerts/rules'), drawRules);

  checkButton.addEventListener('click', () =>
    busy(checkButton, async () => {
      try {
        const result = await api.post('/api/alerts/check');
        if (result.fired_count === 0) setMessage(checkMessage, '检查完成：没有规则触发。', 'ok');
        else setMessage(checkMessage, `检查完成：${result.fired_count} 条规则触发。${result.summary.join('；')}`, 'info');
      } catch (error) {
        setMessage(checkMessage, `检查失败：${errorMessage(error)}`, 'error');
      }
      await Promise.all([loadSummary(), loadRules(), loadHistory()]);
    }),
  );

  root.append(
    section('概况', { id: 'alert-summary' }, summaryBox),
    section('规则', { id: 'rules', note: service.readOnly ? '只读实例不能修改规则' : '开关和阈值修改后立即生效', actions: checkButton }, checkMessage, rulesBox),
    section('告警历史', { id: 'history', note: '最新的在前，最多 50 条', actions: badge('仅记录', 'neutral') }, historyBox),
  );
  await Promise.all([loadSummary(), loadRules(), loadHistory()]);
}
