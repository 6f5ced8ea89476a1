// Several machines: the device choice of 总览 and 账单中心 (beside their
// period control, shown once another device has synced), the sync and
// team-export settings of 真实配置, and the device list of 数据源.

import { api } from './api.js';
import { count, dateTime } from './format.js';
import { h, busy, dataTable, errorMessage, fill, setMessage } from './ui.js';

const STORAGE_KEY = 'abacor.device';

// The stored choice: 'all', 'this' or a device id.
export function currentDevice() {
  return localStorage.getItem(STORAGE_KEY) || 'all';
}

// `path` with the device choice added (nothing for all devices).
export function withDevice(path, device) {
  if (!device || device === 'all') return path;
  return `${path}${path.includes('?') ? '&' : '?'}device=${encodeURIComponent(device)}`;
}

// A select of 全部设备 / 本机 / each other device; hidden while this is the
// only device. `onChange(device)` runs after the choice is stored.
export function deviceControl({ onChange }) {
  const select = h('select', { class: 'input', dataset: { role: 'device' }, 'aria-label': '设备' });
  const node = h('label', { class: 'device-choice', dataset: { role: 'device-control' }, hidden: true }, h('span', { class: 'muted small' }, '设备'), select);
  // All devices until the service confirms the stored choice still names one.
  let chosen = 'all';
  const stored = currentDevice();
  api
    .get('/api/sync/status')
    .then((status) => {
      const others = status.devices.filter((d) => !d.this_device);
      if (!others.length) return;
      const options = [['all', '全部设备'], ['this', `本机（${status.device.name}）`], ...others.map((d) => [d.device_id, d.name || d.device_id.slice(0, 8)])];
      select.replaceChildren(...options.map(([value, label]) => h('option', { value }, label)));
      node.hidden = false;
      if (stored !== 'all' && options.some(([value]) => value === stored)) {
        chosen = stored;
        select.value = chosen;
        onChange(chosen);
      }
    })
    .catch(() => {});
  select.addEventListener('change', () => {
    chosen = select.value;
    localStorage.setItem(STORAGE_KEY, chosen);
    onChange(chosen);
  });
  return { node, device: () => chosen };
}

function drawDevices(status) {
  const rows = status.devices.map((d) =>
    h(
      'tr',
      { dataset: { device: d.device_id } },
      h('td', {}, d.name, d.this_device ? h('span', { class: 'muted small' }, '（本机）') : null),
      h('td', { class: 'r' }, count(d.events)),
      h('td', {}, d.last_segment_at ? dateTime(d.last_segment_at) : '—'),
    ),
  );
  const parts = [];
  parts.push(h('p', { class: 'muted small' }, status.folder ? `同步文件夹：${status.folder}` : '未设置同步文件夹：只统计本机。可在「真实配置」设置。'));
  parts.push(dataTable('devices', '设备', [['设备'], ['事件数', true], ['最近分段']], rows));
  if (status.skips.length) {
    parts.push(
      dataTable(
        'sync-skips',
        '暂未导入的分段',
        [['文件'], ['原因']],
        status.skips.map((s) => h('tr', {}, h('td', { class: 'mono small' }, s.path), h('td', {}, s.reason))),
      ),
    );
  }
  return parts;
}

// 数据源: the devices seen, with their event counts and last segment.
export function devicesPanel() {
  const box = h('div', { dataset: { role: 'devices-box' } });
  fill(box, () => api.get('/api/sync/status'), drawDevices);
  return box;
}

function field(label, input) {
  return h('label', { class: 'field' }, h('span', { class: 'field-label' }, label), input);
}

// 真实配置: the sync folder, this device's name, project names, a sync on
// request; the OpenTelemetry export.
export function syncSettingsPanel() {
  const folder = h('input', { class: 'input', dataset: { role: 'sync-folder' }, placeholder: '例如 D:\\OneDrive\\Abacor' });
  const name = h('input', { class: 'input', dataset: { role: 'device-name' } });
  const share = h('input', { type: 'checkbox', dataset: { role: 'sync-projects' } });
  const msg = h('p', { class: 'form-message', dataset: { role: 'sync-message' } });
  const save = h('button', { type: 'submit', class: 'btn btn-primary', dataset: { role: 'sync-save' } }, '保存');
  const now = h('button', { type: 'button', class: 'btn', dataset: { role: 'sync-run' } }, '立即同步');
  const form = h('form', { class: 'stack', novalidate: true }, field('同步文件夹（由 OneDrive、iCloud、Dropbox、Syncthing 或网络共享同步）', folder), field('本机名称', name), h('label', { class: 'check' }, share, ' 同步项目名称'), h('div', { class: 'row' }, save, now), msg);

  const otlpOn = h('input', { type: 'checkbox', dataset: { role: 'otlp-enabled' } });
  const otlpUrl = h('input', { class: 'input', dataset: { role: 'otlp-url' }, placeholder: 'https://otel.example.com:4318/v1/metrics' });
  const otlpHeaders = h('textarea', { class: 'input', rows: 2, dataset: { role: 'otlp-headers' }, placeholder: 'Authorization: Bearer …（每行一个；留空则不改）' });
  const otlpProjects = h('input', { type: 'checkbox', dataset: { role: 'otlp-projects' } });
  const otlpMsg = h('p', { class: 'form-message', dataset: { role: 'otlp-message' } });
  const otlpSave = h('button', { type: 'submit', class: 'btn btn-primary', dataset: { role: 'otlp-save' } }, '保存导出设置');
  const otlpForm = h('form', { class: 'stack', novalidate: true }, h('h3', {}, '团队导出（OpenTelemetry）'), h('p', { class: 'muted small' }, '开启后把本机用量（Token 数、模型、时间、工具与项目名，不含提示词）发送到团队的 OTLP/HTTP 接收端；未开启时不发送任何数据。'), h('label', { class: 'check' }, otlpOn, ' 开启导出'), field('OTLP 地址', otlpUrl), field('请求头（加密保存）', otlpHeaders), h('label', { class: 'check' }, otlpProjects, ' 包含项目名称'), otlpSave, otlpMsg);

  const show = (status) => {
    folder.value = status.folder || '';
    folder.disabled = status.folder_from_env;
    name.value = status.device.name;
    share.checked = status.share_projects;
  };
  const showOtlp = (o) => {
    otlpOn.checked = o.enabled;
    otlpUrl.value = o.url;
    otlpProjects.checked = o.projects;
    otlpHeaders.placeholder = o.header_names.length ? `已保存：${o.header_names.join('、')}（留空则不改）` : 'Authorization: Bearer …（每行一个；留空则不改）';
    setMessage(otlpMsg, o.last_error ? `上次发送失败：${o.last_error}` : o.last_sent_at ? `上次发送：${dateTime(o.last_sent_at)}` : '');
  };
  api.get('/api/sync/status').then(show).catch((e) => setMessage(msg, errorMessage(e), 'error'));
  api.get('/api/sync/otlp').then(showOtlp).catch((e) => setMessage(otlpMsg, errorMessage(e), 'error'));

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, async () => {
      try {
        const body = { device_name: name.value, share_projects: share.checked };
        if (!folder.disabled) body.folder = folder.value.trim();
        show(await api.put('/api/sync/settings', body));
        setMessage(msg, '已保存', 'ok');
      } catch (error) {
        setMessage(msg, errorMessage(error), 'error');
      }
    });
  });
  now.addEventListener('click', () =>
    busy(now, async () => {
      try {
        const r = await api.post('/api/sync/run');
        if (!r.ran) setMessage(msg, '未设置同步文件夹，或另一次同步正在进行');
        else if (r.error) setMessage(msg, `同步失败：${r.error}`, 'error');
        else setMessage(msg, `已写出 ${count(r.records_written)} 条、导入 ${count(r.records_imported)} 条记录${r.segments_skipped ? `，${r.segments_skipped} 个分段暂未导入（见「数据源」）` : ''}`, 'ok');
      } catch (error) {
        setMessage(msg, errorMessage(error), 'error');
      }
    }),
  );
  otlpForm.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(otlpSave, async () => {
      try {
        const body = { enabled: otlpOn.checked, url: otlpUrl.value.trim(), projects: otlpProjects.checked };
        const lines = otlpHeaders.value.split('\n').map((l) => l.trim()).filter(Boolean);
        if (lines.length) {
          body.headers = {};
          for (const line of lines) {
            const at = line.indexOf(':');
            if (at <= 0) throw new Error(`请求头格式应为「名称: 取值」：${line}`);
            body.headers[line.slice(0, at).trim()] = line.slice(at + 1).trim();
          }
        }
        showOtlp(await api.put('/api/sync/otlp', body));
        otlpHeaders.value = '';
        setMessage(otlpMsg, '已保存', 'ok');
      } catch (error) {
        setMessage(otlpMsg, errorMessage(error), 'error');
      }
    });
  });
  return h('div', { class: 'stack', dataset: { role: 'sync-settings' } }, form, otlpForm);
}
