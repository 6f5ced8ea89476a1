// The catch-up import's progress (files and MB) as the service reports it,
// polled while it runs; shared by 数据源 and the overview's notice.

import { api } from './api.js';
import * as fmt from './format.js';
import { h, badge } from './ui.js';

const POLL_MS = 500;
const STATES = { idle: ['未运行', 'neutral'], running: ['导入中', 'info'], done: ['已完成', 'ok'], error: ['失败', 'bad'] };

const mb = (bytes) => (bytes / (1024 * 1024)).toFixed(1);

export function progressText(p) {
  return `${fmt.count(p.files_done)} / ${fmt.count(p.files_total)} 个文件 · ${mb(p.bytes_done)} / ${mb(p.bytes_total)} MB · 新增 ${fmt.count(p.events_imported)} 条事件`;
}

// A view of the progress; `onChange(p)` is called with every new state.
// `watch()` polls until the import is no longer running; `stop()` ends it.
export function catchUpProgress(onChange = () => {}) {
  const node = h('div', { class: 'catch-up', dataset: { role: 'catch-up' } });
  let timer = null;
  let stopped = false;
  function draw(p) {
    const [label, tone] = STATES[p.state] ?? [p.state, 'neutral'];
    const share = p.bytes_total > 0 ? p.bytes_done / p.bytes_total : p.state === 'done' ? 1 : 0;
    node.dataset.state = p.state;
    // replaceChildren writes a null child as the text "null": only nodes.
    const parts = [
      h('div', { class: 'toolbar' }, badge(label, tone, { dataset: { role: 'catch-up-state' } }), h('span', { dataset: { role: 'catch-up-text' } }, progressText(p))),
      h('progress', { max: '1', value: String(share), 'aria-label': '导入进度', dataset: { role: 'catch-up-bar' } }),
    ];
    if (p.files_unreadable > 0) {
      parts.push(h('p', { class: 'warn-text small', dataset: { role: 'catch-up-unreadable' } }, `${fmt.count(p.files_unreadable)} 个文件无法读取，已跳过（原因见「读取问题」），下次扫描时重试`));
    }
    if (p.error) parts.push(h('p', { class: 'error-text', dataset: { role: 'catch-up-error' } }, p.error));
    node.replaceChildren(...parts);
  }
  async function poll() {
    timer = null;
    if (stopped) return;
    try {
      const p = await api.get('/api/ingest/catch-up');
      if (stopped) return;
      draw(p);
      onChange(p);
      if (p.state === 'running') timer = setTimeout(poll, POLL_MS);
    } catch {
      if (!stopped) timer = setTimeout(poll, POLL_MS * 4);
    }
  }
  return {
    node,
    watch: () => {
      if (timer) clearTimeout(timer);
      return poll();
    },
    stop: () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    },
  };
}
