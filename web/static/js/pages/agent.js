// 智能体: the background agent's status, a run on request ("立即运行") that
// is shown once it ends, the run history, the latest operable actions, the
// timer's settings and the latest report rendered from Markdown (and saved
// as a .md file).

import { api, requestText } from '../api.js';
import * as fmt from '../format.js';
import { h, badge, fill, pageHeader, section, emptyState, kpi, dataTable, setMessage, busy, errorMessage, toast, zh } from '../ui.js';
import MarkdownIt from '../../vendor/markdown-it.esm.min.js';

// Raw HTML stays text: model names and file paths in the findings come from
// other tools' files.
const markdown = new MarkdownIt({ html: false, linkify: false });

const POLL_MS = 1000;
const TRIGGERS = { manual: '手动', scheduled: '定时' };
const SEVERITY = { high: '高', medium: '中', low: '低', info: '提示' };
const STATUS = { ok: ['完成', 'ok'], error: ['失败', 'bad'], running: ['运行中', 'info'] };

function statusBadge(status) {
  const [text, tone] = STATUS[status] ?? [status ?? '—', 'neutral'];
  return badge(text, tone, { dataset: { role: 'run-status', value: status ?? '' } });
}

function drawStatus(s) {
  const last = s.last_run;
  const watch = s.watch ?? {};
  return h(
    'div',
    { class: 'kpis', dataset: { role: 'agent-status' } },
    kpi('enabled', '定时运行', h('span', { dataset: { role: 'enabled', value: String(s.auto_enabled) } }, s.auto_enabled ? '已开启' : '已关闭')),
    kpi('interval', '运行间隔', h('span', { dataset: { role: 'interval', value: String(s.interval_seconds) } }, `${s.interval_seconds} 秒`)),
    kpi('running', '当前状态', s.is_running ? badge('运行中', 'info') : badge('空闲', 'neutral')),
    kpi('last-run', '最近运行', last ? statusBadge(last.status) : '尚未运行', last ? fmt.dateTime(last.started_at) : null),
    kpi('runs-today', '今日运行', h('span', { dataset: { role: 'runs-today' } }, String(s.runs_today))),
    kpi('pending', '待执行行动', h('span', { dataset: { role: 'pending' } }, String(s.pending_actions))),
    kpi('watch', '监控文件', h('span', { dataset: { role: 'watch' } }, `${watch.online ?? 0} / ${watch.total ?? 0}`), '存在的文件 / 全部监控位置'),
  );
}

function drawRuns({ runs }) {
  if (!runs.length) return emptyState('还没有运行记录。点击「立即运行」开始第一次运行。');
  return dataTable(
    'runs',
    '运行历史',
    [['开始时间'], ['触发方式'], ['状态'], ['新增事件', true], ['摘要']],
    runs.map((run) =>
      h(
        'tr',
        { dataset: { id: String(run.id) } },
        h('td', {}, fmt.dateTime(run.started_at)),
        h('td', {}, TRIGGERS[run.trigger] ?? run.trigger ?? '—'),
        h('td', {}, statusBadge(run.status)),
        h('td', { class: 'r' }, fmt.count(run.events_ingested ?? 0)),
        h('td', { dataset: { role: 'summary' } }, run.status === 'error' ? `错误：${run.error ?? ''}` : run.summary ?? '—'),
      ),
    ),
  );
}

function drawActions({ actions, summary, started_at: startedAt }) {
  if (!startedAt) return emptyState('还没有成功的运行，暂无行动清单。');
  const head = h('p', { class: 'panel-note', dataset: { role: 'actions-run' } }, `${fmt.dateTime(startedAt)} 的运行：${summary ?? ''}`);
  if (!actions.length) return [head, emptyState('没有需要执行的行动：建议见浪费诊断、告警和优化页面。')];
  return [
    head,
    h(
      'ol',
      { class: 'action-list', dataset: { role: 'actions' } },
      actions.map((a) => h('li', { dataset: { id: String(a.id) } }, badge(SEVERITY[a.severity] || '提示', 'warn'), ' ', h('strong', {}, a.title ?? ''), ' — ', a.detail ?? '')),
    ),
  ];
}

// The report as the pages read: times in the reader's zone (named), the
// trigger and internal names in words.
export function reportWords(text) {
  const zone = fmt.zoneLabel();
  return zh(
    String(text)
      .replace(/\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})/g, (t) => `${fmt.dateTime(t)}（${zone}）`)
      .replace(/(触发方式\*\*: )(manual|scheduled)/g, (m, head, key) => head + (TRIGGERS[key] || key)),
  );
}

function drawReport(text) {
  const box = h('div', { class: 'markdown', dataset: { role: 'report' } });
  box.innerHTML = markdown.render(reportWords(text));
  return box;
}

function download(text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
  const link = h('a', { href: url, download: `abacor-agent-report-${new Date().toISOString().slice(0, 10)}.md` });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export async function render(root, { service }) {
  root.append(pageHeader('智能体', '智能体定时读取新增用量、刷新今日汇总、运行浪费与告警分析，每次运行留下一份可导出的报告。'));
  const statusBox = h('div', { dataset: { role: 'status-box' } });
  const runsBox = h('div', { dataset: { role: 'runs-box' } });
  const actionsBox = h('div', { dataset: { role: 'actions-box' } });
  const reportBox = h('div', { dataset: { role: 'report-box' } });
  const runMessage = h('div', { class: 'form-message', dataset: { role: 'run-message' } });
  const runButton = h('button', { type: 'button', class: 'btn btn-primary', dataset: { role: 'run' } }, '立即运行');
  const downloadButton = h('button', { type: 'button', class: 'btn', dataset: { role: 'download' } }, '下载 .md');
  let reportText = '';
  let polling = null;

  const loadStatus = () => fill(statusBox, () => api.get('/api/agent/status'), drawStatus);
  const loadRuns = () => fill(runsBox, () => api.get('/api/agent/runs?limit=20'), drawRuns);
  const loadActions = () => fill(actionsBox, () => api.get('/api/agent/actions'), drawActions);
  const loadReport = () =>
    fill(
      reportBox,
      () => requestText('/api/agent/report'),
      (text) => {
        reportText = text;
        return drawReport(text);
      },
    );
  const loadAll = () => Promise.all([loadStatus(), loadRuns(), loadActions(), loadReport()]);

  // Settings: the switch and the interval, clamped by the service.
  const enabledInput = h('input', { type: 'checkbox', id: 'agent-enabled', dataset: { role: 'enabled-input' } });
  const intervalInput = h('input', { type: 'number', id: 'agent-interval', class: 'input', step: '1', dataset: { role: 'interval-input' } });
  const saveButton = h('button', { type: 'submit', class: 'btn btn-primary', dataset: { role: 'save-config' } }, '保存设置');
  const configMessage = h('div', { class: 'form-message', dataset: { role: 'config-message' } });
  const form = h(
    'form',
    { class: 'form-grid', dataset: { role: 'config' } },
    h('div', { class: 'field' }, h('label', { for: 'agent-enabled' }, '定时运行'), h('div', { class: 'toolbar' }, enabledInput, h('span', {}, '开启后按间隔自动运行'))),
    h('div', { class: 'field' }, h('label', { for: 'agent-interval' }, '运行间隔（秒）'), intervalInput, h('span', { class: 'panel-note' }, '可设 60–3600 秒；超出范围的值按最近的边界保存。')),
    h('div', { class: 'form-actions' }, saveButton),
    configMessage,
  );
  // The form is busy until the stored settings are in it, so that a late
  // answer never overwrites what the user has already changed.
  async function loadConfig() {
    const controls = [enabledInput, intervalInput, saveButton];
    form.setAttribute('aria-busy', 'true');
    for (const c of controls) c.disabled = true;
    try {
      const s = await api.get('/api/agent/status');
      enabledInput.checked = Boolean(s.auto_enabled);
      intervalInput.value = String(s.interval_seconds);
    } catch (error) {
      setMessage(configMessage, `读取设置失败：${errorMessage(error)}`, 'error');
    } finally {
      form.removeAttribute('aria-busy');
      for (const c of controls) c.disabled = false;
    }
  }
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const value = Number(intervalInput.value);
    if (intervalInput.value.trim() === '' || !Number.isInteger(value)) {
      setMessage(configMessage, '运行间隔必须是整数秒', 'error');
      intervalInput.focus();
      return;
    }
    busy(saveButton, async () => {
      try {
        const s = await api.patch('/api/agent/config', { auto_enabled: enabledInput.checked, interval_seconds: value });
        intervalInput.value = String(s.interval_seconds);
        setMessage(configMessage, s.interval_seconds === value ? '设置已保存，下一次检查时生效。' : `设置已保存：间隔已调整为 ${s.interval_seconds} 秒。`, 'ok');
        await loadStatus();
      } catch (error) {
        setMessage(configMessage, `保存失败：${errorMessage(error)}`, 'error');
      }
    });
  });

  // A run on request: the service answers at once; the page polls the
  // status until the run's row has ended and then shows it.
  function waitForRun(previousId) {
    return new Promise((resolve) => {
      const tick = async () => {
        try {
          const s = await api.get('/api/agent/status');
          if (!s.is_running && s.last_run && s.last_run.id !== previousId) {
            resolve(s.last_run);
            return;
          }
        } catch {
          // a passing error: try again at the next tick
        }
        polling = setTimeout(tick, POLL_MS);
      };
      polling = setTimeout(tick, POLL_MS / 4);
    });
  }
  runButton.addEventListener('click', () =>
    busy(runButton, async () => {
      try {
        const before = await api.get('/api/agent/status');
        const answer = await api.post('/api/agent/run');
        setMessage(runMessage, answer.message, 'info');
        const previousId = answer.status === 'started' ? before.last_run?.id ?? null : null;
        const run = await waitForRun(previousId);
        if (run.status === 'ok') setMessage(runMessage, `运行完成：${run.summary ?? ''}`, 'ok');
        else setMessage(runMessage, `运行失败：${run.error ?? ''}`, 'error');
        await loadAll();
      } catch (error) {
        setMessage(runMessage, `启动失败：${errorMessage(error)}`, 'error');
      }
    }),
  );
  downloadButton.addEventListener('click', () => {
    if (reportText) download(reportText);
    else toast('报告尚未加载', 'error');
  });

  root.append(
    section('状态', { id: 'agent-state', actions: runButton, note: service.readOnly ? '只读实例不能启动运行' : '运行在后台进行，页面会在结束后显示结果' }, runMessage, statusBox),
    section('运行历史', { id: 'agent-runs', note: '最新的在前，最多 20 条' }, runsBox),
    section('行动清单', { id: 'agent-actions', note: '最近一次成功运行给出的可自动执行行动' }, actionsBox),
    section('设置', { id: 'agent-config' }, form),
    section('最新报告', { id: 'agent-report', actions: downloadButton, note: '最近一次成功运行的 Markdown 报告' }, reportBox),
  );
  await Promise.all([loadAll(), loadConfig()]);
  return () => clearTimeout(polling);
}
