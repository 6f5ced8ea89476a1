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

// A firing stays 未处理 until the user marks it 已处理; the service raises
// it again only after its condition has cleared.
function drawHistory({ history }, onAcknowledge, readOnly) {
  if (!history.length) return emptyState('还没有触发过告警。');
  return dataTable(
    'history',
    '告警历史',
    [['时间'], ['规则'], ['内容'], ['当前值', true], ['阈值', true], ['状态']],
    history.map((row) => {
      const handled = Boolean(row.acknowledged);
      const ack = handled
        ? h('span', { class: 'ack-done', dataset: { role: 'ack-state' } }, '已处理')
        : h('button', { type: 'button', class: 'btn btn-small', dataset: { role: 'acknowledge' }, disabled: readOnly ? true : null, title: readOnly ? '只读实例不能修改' : null }, '标记为已处理');
      if (!handled) ack.addEventListener('click', () => busy(ack, () => onAcknowledge(row)));
      return h(
        'tr',
        { dataset: { id: String(row.id), acknowledged: handled ? '1' : '0' } },
        h('td', {}, fmt.dateTime(row.fired_at)),
        h('th', { scope: 'row' }, row.rule_name ?? '已删除的规则'),
        h('td', { dataset: { role: 'message' } }, row.message),
        h('td', { class: 'r' }, fmt.shortest(row.metric_value)),
        h('td', { class: 'r' }, fmt.shortest(row.threshold_value)),
        h('td', {}, handled ? null : badge('未处理', 'warn', { dataset: { role: 'open-state' } }), ' ', ack),
      );
    }),
  );
}

export async function render(root, { service }) {
  root.append(pageHeader('告警', '六条默认规则对照用量检查；数据不足时规则不判断。触发的告警只记录在本机，不会发送到任何地方；处理后，条件解除并再次出现时才会重新记录。'));
  const summaryBox = h('div', { dataset: { role: 'summary' } });
  const rulesBox = h('div', { dataset: { role: 'rules' } });
  const historyBox = h('div', { dataset: { role: 'history-box' } });
  const checkMessage = h('div', { class: 'form-message', dataset: { role: 'check-message' } });
  const checkButton = h('button', { type: 'button', class: 'btn btn-primary', dataset: { role: 'check' } }, '立即检查');

  const loadSummary = () => fill(summaryBox, () => api.get('/api/alerts/summary'), drawSummary);
  const acknowledge = async (row) => {
    try {
      await api.post(`/api/alerts/history/${row.id}/acknowledge`);
      toast(`已处理：${row.rule_name ?? '告警'}`);
    } catch (error) {
      toast(`操作失败：${errorMessage(error)}`, 'error');
    }
    await Promise.all([loadSummary(), loadHistory()]);
  };
  const loadHistory = () => fill(historyBox, () => api.get('/api/alerts/history?limit=50'), (reply) => drawHistory(reply, acknowledge, service.readOnly));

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
      [['启用'], ['规则'], ['衡量什么'], ['阈值'], ['最近触发']],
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
          h('td', {}, rule.metric_label || rule.metric, rule.minimum_text ? h('div', { class: 'muted small', dataset: { role: 'minimum' } }, rule.minimum_text) : null),
          h('td', {}, h('div', { class: 'toolbar' }, input, rule.unit ? h('span', { class: 'muted', dataset: { role: 'unit' } }, rule.unit) : null, saveButton)),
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
        if (result.fired_count === 0) setMessage(checkMessage, '检查完成：没有新的告警（仍在持续的告警不会重复记录）。', 'ok');
        else setMessage(checkMessage, `检查完成：${result.fired_count} 条新的告警。${result.summary.join('；')}`, 'info');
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
