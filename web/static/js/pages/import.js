// 导入: hand the service a usage file (Claude Code or Cursor JSON Lines, or a
// manual JSON / JSON Lines / CSV file) by choosing or dropping it; each file
// shows its upload progress and what was imported (for Claude Code: the
// calls new and those already stored).

import { upload } from '../api.js';
import * as fmt from '../format.js';
import { h, nextId, pageHeader, section, tokenText, countText } from '../ui.js';

const KINDS = [
  { id: 'claude', title: 'Claude Code', path: '/api/ingest/claude', accept: '.jsonl,.json,.txt', hint: '会话日志 *.jsonl（~/.claude/projects 下）' },
  { id: 'cursor', title: 'Cursor', path: '/api/ingest/cursor', accept: '.jsonl,.json,.txt', hint: 'Cursor 用量日志 JSON Lines' },
  { id: 'manual', title: '手动文件', path: '/api/ingest/manual', accept: '.json,.jsonl,.csv,.txt', hint: 'JSON 数组、JSON Lines 或 CSV（以 .csv 结尾）' },
];

function sizeText(bytes) {
  if (bytes >= 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${bytes} B`;
}

// Claude Code answers count calls through the call keys the scanner keeps:
// calls_new were stored now, calls_known were there already (from a scan or
// an earlier upload), calls_replaced of those took a more complete copy.
function callsView(r) {
  const parts = ['新增 ', h('strong', {}, countText(r.calls_new)), ' 次调用'];
  if (r.calls_known > 0) {
    parts.push('，', h('strong', {}, countText(r.calls_known)));
    if (r.calls_replaced > 0) {
      parts.push(' 次已导入过（其中 ', h('strong', {}, countText(r.calls_replaced)), ' 次换成了更完整的记录，其余已跳过）');
    } else {
      parts.push(' 次已导入过（已跳过）');
    }
  }
  return h('span', { dataset: { role: 'calls' } }, ...parts);
}

function resultView(r) {
  const calls = r.calls_new !== undefined;
  const nothing = calls ? r.calls_new === 0 && r.calls_known === 0 : r.events_imported === 0 && r.total_input === 0 && r.total_output === 0;
  if (nothing) {
    return h('div', { class: 'result result-empty', dataset: { role: 'result', imported: '0' } }, '文件中没有可导入的用量事件。请确认选择了正确的文件类型。');
  }
  return h(
    'div',
    { class: 'result result-ok', dataset: { role: 'result', imported: String(r.events_imported), ...(calls ? { known: String(r.calls_known) } : {}) } },
    calls ? callsView(r) : h('span', {}, '已导入 ', h('strong', {}, countText(r.events_imported)), ' 条事件'),
    h('span', { class: 'muted' }, calls ? ' · 文件合计输入 ' : ' · 输入 ', tokenText(r.total_input), ' · 输出 ', tokenText(r.total_output)),
    h('span', { class: 'muted' }, ` · 来源 ${fmt.toolName(r.source)}`),
    ' ',
    h('a', { href: '#/overview', class: 'result-link' }, '查看总览'),
  );
}

export function render(root) {
  let kind = KINDS[2];
  const fileInput = h('input', { type: 'file', id: nextId('file'), class: 'sr-only', tabindex: '-1', multiple: true, accept: kind.accept, dataset: { role: 'file-input' } });
  const queue = h('ul', { class: 'uploads', dataset: { role: 'uploads' }, 'aria-live': 'polite' });

  const radios = h(
    'div',
    { class: 'kinds', role: 'radiogroup', 'aria-label': '文件类型' },
    KINDS.map((k) => {
      const id = nextId('kind');
      const input = h('input', { type: 'radio', name: 'kind', id, value: k.id, checked: k === kind, class: 'sr-only' });
      input.addEventListener('change', () => {
        kind = k;
        fileInput.accept = k.accept;
      });
      return h('label', { class: 'kind', for: id, dataset: { kind: k.id } }, input, h('span', { class: 'kind-title' }, k.title), h('span', { class: 'kind-hint' }, k.hint));
    }),
  );

  const drop = h(
    'div',
    { class: 'dropzone', dataset: { role: 'dropzone' } },
    h('span', { class: 'drop-icon', 'aria-hidden': 'true' }),
    h('p', { class: 'drop-title' }, '把文件拖到这里'),
    h('p', { class: 'muted' }, '或'),
    h('label', { for: fileInput.id, class: 'btn btn-primary', tabindex: '0', role: 'button', dataset: { role: 'choose' } }, '选择文件'),
    fileInput,
  );
  drop.querySelector('.drop-icon').innerHTML =
    '<svg viewBox="0 0 24 24"><path d="M12 16V5M7 10l5-5 5 5M5 19h14" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/></svg>';
  const chooser = drop.querySelector('[data-role=choose]');
  chooser.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      fileInput.click();
    }
  });

  const uploadAll = async (files) => {
    for (const file of files) await uploadOne(file, kind);
  };

  const uploadOne = async (file, k) => {
    const bar = h('progress', { max: '100', value: '0', 'aria-label': `${file.name} 上传进度` });
    const status = h('span', { class: 'upload-status' }, '上传中…');
    const item = h(
      'li',
      { class: 'upload', dataset: { file: file.name } },
      h('div', { class: 'upload-head' }, h('strong', { class: 'upload-name' }, file.name), h('span', { class: 'muted small' }, `${k.title} · ${sizeText(file.size)}`)),
      bar,
      status,
    );
    queue.prepend(item);
    try {
      const r = await upload(k.path, file, (share) => {
        bar.value = Math.round(share * 100);
        if (share >= 1) status.textContent = '上传完成，正在解析与入库…';
      });
      bar.value = 100;
      status.replaceWith(resultView(r));
    } catch (error) {
      bar.remove();
      status.replaceWith(h('div', { class: 'result result-error', role: 'alert', dataset: { role: 'error' } }, `导入失败：${error.message}`));
    }
  };

  fileInput.addEventListener('change', () => {
    const files = [...fileInput.files];
    fileInput.value = '';
    uploadAll(files);
  });
  for (const name of ['dragenter', 'dragover']) {
    drop.addEventListener(name, (e) => {
      e.preventDefault();
      drop.classList.add('dragging');
    });
  }
  for (const name of ['dragleave', 'dragend']) drop.addEventListener(name, () => drop.classList.remove('dragging'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('dragging');
    const files = [...(e.dataTransfer?.files || [])];
    if (files.length) uploadAll(files);
  });

  root.append(
    pageHeader('导入', '把其他工具留下的用量文件交给衡筹：解析、入库，并立即计入总览与账单。'),
    section('选择文件类型', { id: 'kind' }, radios),
    section('上传', { id: 'upload', note: '可一次选择或拖入多个文件，依次导入；Claude Code 日志中已导入过或已由本机扫描读入的调用不会重复计数，Cursor 用量日志与手动文件重复导入会重复计数' }, drop, queue),
    section(
      '手动文件格式',
      { id: 'format' },
      h(
        'div',
        { class: 'format-help' },
        h('p', {}, 'CSV 需有表头，至少包含 ', h('code', {}, 'timestamp, model, input_tokens, output_tokens'), '；可选列 ', h('code', {}, 'source, cache_hit, event_type, session_id, project'), '。'),
        h('pre', { class: 'code' }, 'timestamp,model,input_tokens,output_tokens,cache_hit\n2026-05-01T09:30:00Z,deepseek-chat,12000,800,1'),
        h('p', {}, 'JSON 为对象数组或每行一个对象（JSON Lines），字段同上：'),
        h('pre', { class: 'code' }, '[{"timestamp": "2026-05-01T09:30:00Z", "model": "gpt-4o", "input_tokens": 1500, "output_tokens": 300}]'),
      ),
    ),
  );
}
