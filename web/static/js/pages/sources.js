// 数据源: which AI tools on this machine are connected (per platform: status,
// events and tokens stored, the log files found, and what to do next), the
// log locations that were probed, the catch-up import of every log not yet
// stored with its progress, the three resyncs, what could not be read, and
// the demonstration data with its load and clear.

import { api } from '../api.js';
import { refreshNav } from '../nav.js';
import { catchUpProgress } from '../catchup.js';
import { devicesPanel } from '../devices.js';
import { count, toolName } from '../format.js';
import { h, badge, fill, pageHeader, section, tokenText, countText, emptyState, tableWrap, setMessage, busy, confirmDialog, errorMessage, toast } from '../ui.js';

const STATUS = {
  connected: ['已入库', 'ok'],
  log_ready: ['待扫描', 'info'],
  no_token_usage: ['无逐轮 Token', 'warn'],
  extension_detected: ['待接入', 'warn'],
  log_missing: ['未发现日志', 'neutral'],
  manual_only: ['仅手动导入', 'neutral'],
};

function statusBadge(status) {
  const [text, tone] = STATUS[status] || [status, 'neutral'];
  return badge(text, tone, { dataset: { role: 'status', status } });
}

function th(text, right) {
  return h('th', { scope: 'col', class: right ? 'r' : null }, text);
}

function drawPlatforms(c) {
  const rows = c.platforms.map((p) =>
    h(
      'tr',
      { dataset: { source: p.source, status: p.status } },
      h('th', { scope: 'row' }, h('div', { class: 'strong' }, p.label), p.basis_label ? h('div', { class: 'muted small', dataset: { role: 'basis' } }, p.basis_label) : null),
      h('td', {}, statusBadge(p.status)),
      h('td', { class: 'r', dataset: { col: 'events' } }, countText(p.events)),
      h('td', { class: 'r', dataset: { col: 'tokens' } }, tokenText(p.tokens)),
      h('td', { class: 'r', dataset: { col: 'logs' } }, p.auto_scan ? `${p.log_online}/${p.log_total}` : '—'),
      h(
        'td',
        { class: 'source-detail' },
        p.reason ? h('div', { dataset: { role: 'reason' } }, p.reason) : null,
        p.models_preview.length ? h('div', { class: 'muted small', dataset: { role: 'models' } }, `主要模型：${p.models_preview.join('、')}`) : null,
        p.scan_detail ? h('div', { class: 'muted small path', dataset: { role: 'detail' } }, p.scan_detail) : null,
        p.skipped_files || p.skipped_lines ? h('div', { class: 'small warn-text', dataset: { role: 'skipped' } }, skippedText(p.skipped_files, p.skipped_lines)) : null,
      ),
    ),
  );
  return [
    h('p', { class: 'lead', dataset: { role: 'connected' } }, '已接入来源 ', h('strong', {}, countText(c.connected_count)), ' 个'),
    tableWrap(
      h(
        'table',
        { class: 'table', dataset: { role: 'platforms' } },
        h('caption', { class: 'sr-only' }, '各工具平台的接入状态'),
        h('thead', {}, h('tr', {}, th('平台'), th('状态'), th('事件', true), th('Token', true), th('日志文件', true), th('说明与下一步'))),
        h('tbody', {}, rows),
      ),
    ),
    h('p', { class: 'muted small', dataset: { role: 'note' } }, c.note),
  ];
}

function skippedText(files, lines) {
  const parts = [];
  if (files) parts.push(`${count(files)} 个文件无法读取`);
  if (lines) parts.push(`${count(lines)} 行无法解析`);
  return `${parts.join('，')}，已跳过（见「读取问题」）`;
}

// What the scanner could not read: whole files (tried again at each scan)
// and lines passed over, with the reason.
function drawSkipped(d) {
  if (!d.sources.length) return emptyState('没有无法读取的文件或行。');
  const rows = [];
  for (const s of d.sources) {
    for (const item of s.items) {
      const whole = item.reason === 'unreadable';
      rows.push(
        h(
          'tr',
          { dataset: { source: s.source, reason: item.reason } },
          h('td', {}, s.label, item.kind_label ? h('div', { class: 'muted small' }, item.kind_label) : null),
          h('td', { class: 'path' }, item.path),
          h('td', {}, whole ? badge('整个文件', 'warn') : badge(item.reason_text, 'neutral')),
          h('td', { class: 'r', dataset: { col: 'lines' } }, whole ? '—' : countText(item.lines)),
          h('td', { class: 'r' }, whole || !item.first_line ? '—' : `第 ${count(item.first_line)} 行`),
          h('td', { class: 'muted' }, whole ? `${item.detail}（下次扫描时重试）` : item.detail),
        ),
      );
    }
  }
  return [
    h('p', { class: 'lead', dataset: { role: 'skipped-total' } }, skippedText(d.total_files, d.total_lines).replace('（见「读取问题」）', '')),
    tableWrap(
      h(
        'table',
        { class: 'table', dataset: { role: 'skipped' } },
        h('caption', { class: 'sr-only' }, '无法读取的文件和行'),
        h('thead', {}, h('tr', {}, th('工具'), th('文件'), th('原因'), th('行数', true), th('首次出现', true), th('说明'))),
        h('tbody', {}, rows),
      ),
    ),
  ];
}

// The kinds of log the discovery names, in words.
const FINDING_KINDS = {
  usage_jsonl: '用量日志',
  session_jsonl: '会话日志',
  history_jsonl: '输入历史',
  sessions: '会话文件',
  session: '会话文件',
  dev_jsonl: '开发数据日志',
  agent_transcripts: '对话记录',
  ai_code_tracking: '代码追踪数据库',
  state_vscdb: '状态数据库',
  state_vscdb_more: '其他状态数据库',
  vscode_extension: 'VS Code 插件',
  vscode_install: 'VS Code 安装',
};

function drawFindings(d) {
  if (!d.findings.length) return emptyState('没有探测到任何日志位置。');
  return [
    tableWrap(
      h(
        'table',
        { class: 'table', dataset: { role: 'findings' } },
        h('caption', { class: 'sr-only' }, '日志位置探测结果'),
        h('thead', {}, h('tr', {}, th('工具'), th('类型'), th('位置'), th('存在'), th('可解析'), th('说明'))),
        h(
          'tbody',
          {},
          d.findings.map((f) =>
            h(
              'tr',
              { dataset: { kind: f.kind, exists: String(f.exists) } },
              h('td', {}, f.platform === 'vscode' ? 'VS Code' : toolName(f.platform)),
              h('td', {}, FINDING_KINDS[f.kind] || f.kind),
              h('td', { class: 'path' }, f.path, f.count !== undefined ? h('span', { class: 'muted' }, ` · ${f.count} 个`) : null),
              h('td', {}, f.exists ? badge('是', 'ok') : badge('否', 'neutral')),
              h('td', {}, f.supported ? badge('支持', 'ok') : badge('不支持', 'neutral')),
              h('td', { class: 'muted' }, f.note),
            ),
          ),
        ),
      ),
    ),
    h('p', { class: 'muted small' }, d.scope),
  ];
}

const RESYNCS = [
  { id: 'claude', label: '重新同步 Claude Code', path: '/api/ingest/resync-claude', describe: (r) => `新增 ${r.ingested} 条事件，删除 ${r.deleted_zero_token_events} 条零 Token 事件，跳过未变文件 ${r.skipped_unchanged} 个${r.pending_files ? `，还有 ${r.pending_files} 个文件留待后续扫描` : ''}` },
  { id: 'cursor', label: '重新同步 Cursor', path: '/api/ingest/resync-cursor', describe: (r) => `导入 ${r.events_imported} 条事件（${r.files.length} 个数据库）` },
  { id: 'continue', label: '重新同步 Continue', path: '/api/ingest/resync-continue', describe: (r) => `发现 ${r.events_found} 条用量，新增 ${r.ingested} 条（${r.files} 个文件）` },
];

export function render(root) {
  const platforms = h('div', { dataset: { role: 'coverage' } });
  const findings = h('div', { dataset: { role: 'discovery' } });
  const demoBox = h('div', { dataset: { role: 'demo' } });

  const loadCoverage = () => fill(platforms, () => api.get('/api/ingest/coverage'), drawPlatforms);
  const loadFindings = () => fill(findings, () => api.get('/api/ingest/discover'), drawFindings);
  const skipped = h('div', { dataset: { role: 'skipped-box' } });
  const loadSkipped = () => fill(skipped, () => api.get('/api/ingest/skipped'), drawSkipped);
  const afterChange = () => {
    loadCoverage();
    loadSkipped();
    refreshNav();
  };

  const resyncs = h(
    'div',
    { class: 'resyncs' },
    RESYNCS.map((s) => {
      const message = h('p', { class: 'form-message', dataset: { role: 'resync-result' } });
      const button = h('button', { type: 'button', class: 'btn', dataset: { resync: s.id } }, s.label);
      button.addEventListener('click', () =>
        busy(button, async () => {
          setMessage(message, '同步中…');
          try {
            const r = await api.post(s.path);
            setMessage(message, s.describe(r), 'ok');
            afterChange();
          } catch (error) {
            setMessage(message, `同步失败：${errorMessage(error)}`, 'error');
          }
        }),
      );
      return h('div', { class: 'resync', dataset: { source: s.id } }, button, message);
    }),
  );

  const drawDemo = (d) => {
    const message = h('p', { class: 'form-message', dataset: { role: 'demo-result' } });
    const load = h('button', { type: 'button', class: 'btn btn-primary', dataset: { action: 'demo-load' } }, d.loaded ? '重新生成演示数据' : '加载演示数据');
    const clear = h('button', { type: 'button', class: 'btn', dataset: { action: 'demo-clear' }, disabled: !d.loaded }, '清除演示数据');
    load.addEventListener('click', () =>
      busy(load, async () => {
        try {
          const r = await api.post('/api/ingest/demo');
          toast(`已加载 ${r.events_imported} 条演示事件`);
          afterChange();
          loadDemo();
        } catch (error) {
          setMessage(message, `加载失败：${errorMessage(error)}`, 'error');
        }
      }),
    );
    clear.addEventListener('click', async () => {
      if (!(await confirmDialog('清除演示数据', '将删除所有标记为演示的数据，真实采集的数据不受影响。', '清除'))) return;
      await busy(clear, async () => {
        try {
          const r = await api.del('/api/ingest/demo');
          toast(`已清除 ${r.events_removed} 条演示事件`);
          afterChange();
          loadDemo();
        } catch (error) {
          setMessage(message, `清除失败：${errorMessage(error)}`, 'error');
        }
      });
    });
    return [
      h(
        'p',
        { dataset: { role: 'demo-status', loaded: String(d.loaded) } },
        d.loaded ? badge('已加载', 'demo') : badge('未加载', 'neutral'),
        ' 演示事件 ',
        countText(d.events),
        ' 条 · Token ',
        tokenText(d.tokens),
      ),
      h('p', { class: 'muted small' }, '演示数据覆盖最近 45 天、四个工具，带演示标记，可随时清除；重复加载不会叠加。'),
      h('div', { class: 'actions' }, load, clear),
      message,
    ];
  };
  const loadDemo = () => fill(demoBox, () => api.get('/api/ingest/demo'), drawDemo);

  // The catch-up import: every local log not yet stored, in the background.
  let wasRunning = false;
  const catchUp = catchUpProgress((p) => {
    if (wasRunning && p.state !== 'running') afterChange();
    wasRunning = p.state === 'running';
  });
  const catchUpMessage = h('div', { class: 'form-message', dataset: { role: 'catch-up-message' } });
  const catchUpButton = h('button', { type: 'button', class: 'btn btn-primary', dataset: { role: 'catch-up-start' } }, '导入全部历史');
  catchUpButton.addEventListener('click', () =>
    busy(catchUpButton, async () => {
      try {
        const r = await api.post('/api/ingest/catch-up');
        setMessage(catchUpMessage, r.status === 'started' ? '已在后台开始导入。' : '导入已在进行中。', 'info');
        await catchUp.watch();
      } catch (error) {
        setMessage(catchUpMessage, `启动失败：${errorMessage(error)}`, 'error');
      }
    }),
  );

  root.append(
    pageHeader('数据源', '本机 AI 工具的接入状态：已入库的数据、找到的日志，以及下一步该做什么。'),
    section('工具平台', { id: 'platforms', note: '结果缓存 90 秒；同步或演示数据变化后立即刷新' }, platforms),
    section('导入全部历史', { id: 'catch-up', actions: catchUpButton, note: '一次读完本机所有尚未入库的日志（定时扫描每次只读 15 个文件）；中途停止也不会重复或遗漏' }, catchUpMessage, catchUp.node),
    section('重新同步', { id: 'resync', note: '重新读取本机日志；已入库的调用不会重复计数' }, resyncs),
    section('读取问题', { id: 'skipped', note: '无法读取的行已跳过，其余照常导入；无法读取的文件在下次扫描时重试' }, skipped),
    section('演示数据', { id: 'demo' }, demoBox),
    section('日志位置', { id: 'findings', note: '仅探测约定目录，不做全盘扫描' }, findings),
    section('设备', { id: 'devices', note: '通过同步文件夹合并统计的电脑：各自的事件数与最近一次分段时间' }, devicesPanel()),
  );
  loadCoverage();
  loadDemo();
  loadFindings();
  loadSkipped();
  catchUp.watch();
  return () => catchUp.stop();
}
