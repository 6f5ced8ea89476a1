// API 连接: vendor API connections grouped by their sidebar vendor, a form
// with quick-select presets to create or edit one (the key is write-only:
// never shown again after saving), test / sync / balance per connection with
// their results and hints, sync of all, and the automatic balance sync with
// its last run.

import { api } from '../api.js';
import * as fmt from '../format.js';
import { h, badge, busy, confirmDialog, emptyState, fill, moneyText, nextId, pageHeader, section, setMessage, tableWrap } from '../ui.js';

// Quick-select presets: the service files a connection under the preset's
// sidebar vendor; the addresses and model are suggestions the user may edit.
const PRESETS = [
  { key: 'volcengine', label: '火山方舟 Coding Plan', openai: 'https://ark.cn-beijing.volces.com/api/coding/v3', model: 'ark-code-latest' },
  { key: 'volcengine_online', label: '火山方舟 在线推理', openai: 'https://ark.cn-beijing.volces.com/api/v3', model: 'doubao-seed-2.0' },
  { key: 'volcengine_anthropic', label: '火山方舟 Anthropic 协议', anthropic: 'https://ark.cn-beijing.volces.com/api/coding', model: 'ark-code-latest' },
  { key: 'deepseek', label: 'DeepSeek', openai: 'https://api.deepseek.com', model: 'deepseek-chat' },
  { key: 'zhipu', label: '智谱', openai: 'https://open.bigmodel.cn/api/paas/v4', model: 'glm-4-plus' },
  { key: 'alibaba', label: '阿里云百炼', openai: 'https://dashscope.aliyuncs.com/compatible-mode/v1', model: 'qwen-max' },
  { key: 'moonshot', label: 'Moonshot', openai: 'https://api.moonshot.cn/v1', model: 'kimi-k2' },
  { key: 'baidu', label: '百度千帆', openai: 'https://qianfan.baidubce.com/v2', model: 'ernie-4.5' },
  { key: 'tencent', label: '腾讯混元', openai: 'https://api.hunyuan.cloud.tencent.com/v1', model: 'hunyuan-pro' },
  { key: 'openai', label: 'OpenAI', openai: 'https://api.openai.com/v1', model: 'gpt-4o' },
  { key: 'anthropic', label: 'Anthropic', anthropic: 'https://api.anthropic.com', model: 'claude-sonnet-4-6' },
  { key: 'google', label: 'Google', openai: 'https://generativelanguage.googleapis.com/v1beta/openai', model: 'gemini-2.5-pro' },
  { key: 'mistral', label: 'Mistral', openai: 'https://api.mistral.ai/v1', model: 'mistral-large' },
];

const REGION_TITLES = { domestic: '国内厂商', international: '国际厂商' };

function field(label, input, hint) {
  input.id = input.id || nextId('f');
  return h('div', { class: 'field' }, h('label', { for: input.id }, label), input, hint ? h('div', { class: 'hint' }, hint) : null);
}

function message() {
  return h('div', { class: 'form-message', 'aria-live': 'polite' });
}

function timeText(text) {
  return text ? fmt.dateTime(text) : '—';
}

// One result of test / sync / balance as lines a person reads.
function resultView(kind, r) {
  const lines = [];
  const good = Boolean(r.ok);
  const head = {
    test: good ? (r.warning ? '鉴权通过，但有提醒' : '连接正常') : '连接失败',
    sync: good ? '同步完成' : '同步失败',
    balance: good ? '余额已更新' : r.reason === 'not_supported' ? '不支持余额查询' : '余额查询失败',
  }[kind];
  lines.push(h('strong', { dataset: { role: 'result-head' } }, head));
  if (r.message) lines.push(h('div', { dataset: { role: 'result-message' } }, r.message));
  if (r.warning) lines.push(h('div', { class: 'warn-text', dataset: { role: 'result-warning' } }, r.warning));
  if (r.error) lines.push(h('div', { class: 'error-text', dataset: { role: 'result-error' } }, `错误：${r.error}`));
  if (r.detail) lines.push(h('div', { class: 'muted small mono', dataset: { role: 'result-detail' } }, String(r.detail).slice(0, 300)));
  if (r.hint) lines.push(h('div', { class: 'hint', dataset: { role: 'result-hint' } }, r.hint));
  if (kind === 'test' && good) lines.push(h('div', { dataset: { role: 'result-models' } }, `可用模型 ${r.model_count} 个${r.models && r.models.length ? `：${r.models.slice(0, 8).join('、')}${r.models.length > 8 ? ' …' : ''}` : ''}`));
  if (kind === 'sync' && good) {
    lines.push(h('div', { dataset: { role: 'result-records' } }, `${r.date_range}：写入 ${r.records_saved} 条用量记录（来源 ${r.source}）`));
    if (r.usage_message) lines.push(h('div', { class: 'muted' }, r.usage_message));
  }
  const balance = kind === 'balance' ? (good ? r : null) : r.balance;
  if (balance) lines.push(h('div', { dataset: { role: 'result-balance' } }, '余额 ', moneyText(balance.balance_cny), balance.currency && balance.currency !== 'CNY' ? `（原币种 ${balance.currency}）` : ''));
  if (r.balance_error) lines.push(h('div', { class: 'warn-text', dataset: { role: 'result-balance-error' } }, `余额查询失败：${r.balance_error}`));
  return h('div', { class: `conn-result ${good ? 'conn-result-ok' : 'conn-result-bad'}`, role: good ? 'status' : 'alert', dataset: { role: 'result', kind, ok: String(good) } }, lines);
}

// Test and sync times and the last balance of a connection.
function figuresLine(c) {
  return h(
    'div',
    { class: 'muted small', dataset: { role: 'figures' } },
    `最近测试 ${timeText(c.last_tested_at)} · 最近同步 ${timeText(c.last_synced_at)}（${fmt.zoneLabel()}）`,
    c.api_balance_cny !== null && c.api_balance_cny !== undefined ? h('span', {}, ' · 余额 ', moneyText(c.api_balance_cny, { dataset: { role: 'balance', value: String(c.api_balance_cny) } }), ` · 查询于 ${timeText(c.api_balance_fetched_at)}`) : null,
  );
}

function connectionCard(c, actions) {
  const out = h('div', { class: 'conn-output', 'aria-live': 'polite' });
  const act = (kind, label) => {
    const button = h('button', { type: 'button', class: 'btn btn-small', dataset: { action: kind } }, label);
    button.addEventListener('click', () =>
      busy(button, async () => {
        out.replaceChildren(h('span', { class: 'muted' }, `${label}中…`));
        try {
          const r = await api.post(`/api/connections/${c.id}/${kind}`);
          out.replaceChildren(resultView(kind, r));
          await actions.refresh();
        } catch (error) {
          out.replaceChildren(h('div', { class: 'error-text', role: 'alert' }, error.message));
        }
      }),
    );
    return button;
  };
  const edit = h('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'edit' }, onclick: () => actions.edit(c) }, '编辑');
  const del = h('button', { type: 'button', class: 'btn btn-small btn-danger', dataset: { action: 'delete' }, onclick: () => actions.remove(c, del) }, '删除');
  const address = c.openai_base_url ? `OpenAI 兼容 · ${c.openai_base_url}` : c.anthropic_base_url ? `Anthropic 兼容 · ${c.anthropic_base_url}` : '未填写接口地址';
  return h(
    'li',
    { class: 'conn-card', dataset: { connection: String(c.id) } },
    h(
      'div',
      { class: 'conn-head' },
      h('strong', { class: 'conn-name' }, c.name),
      c.is_active ? badge('启用', 'ok') : badge('停用', 'neutral'),
      c.has_api_key
        ? badge('密钥已保存', 'ok', { dataset: { role: 'key-state' } })
        : c.api_key_unreadable
          ? badge('密钥无法读取', 'warn', { dataset: { role: 'key-state' }, title: c.api_key_problem })
          : badge('未保存密钥', 'warn', { dataset: { role: 'key-state' } }),
    ),
    c.api_key_unreadable ? h('div', { class: 'muted small', dataset: { role: 'key-problem' } }, c.api_key_problem) : null,
    h('div', { class: 'muted small' }, h('span', { class: 'mono' }, c.model_id), ' · ', h('span', { class: 'mono conn-address' }, address)),
    figuresLine(c),
    h('div', { class: 'conn-actions' }, act('test', '测试'), act('sync', '同步'), act('balance', '余额'), edit, del),
    out,
  );
}

// Connections grouped by their sidebar vendor (the vendor list gives labels
// and icons), domestic first.
function drawGroups(connections, nav, actions) {
  if (!connections.length) return [emptyState('还没有 API 连接。用下方表单添加一个，即可测试密钥、同步用量与余额。')];
  const info = new Map([...nav.domestic, ...nav.international].map((v) => [`${v.key}|${v.region}`, v]));
  const groups = new Map();
  for (const c of connections) {
    const id = `${c.vendor_key ?? 'others-intl'}|${c.region ?? 'international'}`;
    if (!groups.has(id)) groups.set(id, []);
    groups.get(id).push(c);
  }
  const nodes = [];
  for (const region of ['domestic', 'international']) {
    const ids = [...groups.keys()].filter((id) => (region === 'domestic') === id.endsWith('|domestic'));
    if (!ids.length) continue;
    ids.sort((a, b) => groups.get(b).length - groups.get(a).length || a.localeCompare(b));
    nodes.push(h('h3', { class: 'sub-title' }, REGION_TITLES[region]));
    for (const id of ids) {
      const [key] = id.split('|');
      const v = info.get(id) || { key, label: key, icon: key.slice(0, 2).toUpperCase() };
      nodes.push(
        h(
          'div',
          { class: 'conn-group', dataset: { vendor: key, region } },
          h('div', { class: 'conn-group-head' }, h('span', { class: 'vendor-icon', 'aria-hidden': 'true' }, v.icon), h('span', { class: 'conn-group-label' }, v.label), h('span', { class: 'muted small' }, `${groups.get(id).length} 个连接`)),
          h('ul', { class: 'conn-list' }, groups.get(id).map((c) => connectionCard(c, actions))),
        ),
      );
    }
  }
  return nodes;
}

function connectionForm(onSaved) {
  const msg = message();
  const inputs = {
    name: h('input', { class: 'input', dataset: { role: 'name' }, autocomplete: 'off' }),
    openai_base_url: h('input', { class: 'input', type: 'url', dataset: { role: 'openai' }, placeholder: 'https://…/v1', autocomplete: 'off' }),
    anthropic_base_url: h('input', { class: 'input', type: 'url', dataset: { role: 'anthropic' }, placeholder: 'https://…', autocomplete: 'off' }),
    model_id: h('input', { class: 'input', dataset: { role: 'model' }, autocomplete: 'off' }),
    api_key: h('input', { class: 'input', type: 'password', dataset: { role: 'key' }, autocomplete: 'new-password', spellcheck: 'false' }),
  };
  const active = h('input', { type: 'checkbox', dataset: { role: 'active' }, checked: true });
  const title = h('h3', { class: 'sub-title', dataset: { role: 'form-title' } }, '新建连接');
  const save = h('button', { type: 'submit', class: 'btn btn-primary' }, '保存连接');
  const cancel = h('button', { type: 'button', class: 'btn', hidden: true, dataset: { action: 'cancel-edit' } }, '取消编辑');
  let editing = null;
  let preset = null;
  const presetButtons = PRESETS.map((p) =>
    h('button', {
      type: 'button',
      class: 'chip-button',
      dataset: { preset: p.key },
      'aria-pressed': 'false',
      onclick: (e) => {
        preset = p.key;
        for (const b of presetButtons) b.setAttribute('aria-pressed', String(b === e.currentTarget));
        inputs.openai_base_url.value = p.openai || '';
        inputs.anthropic_base_url.value = p.anthropic || '';
        inputs.model_id.value = p.model;
        if (!inputs.name.value.trim()) inputs.name.value = p.label;
      },
    }, p.label),
  );
  const keyHint = h('div', { class: 'hint', dataset: { role: 'key-hint' } }, '密钥加密保存在本机，保存后不再显示。');
  const form = h(
    'form',
    { class: 'stack conn-form', novalidate: true, dataset: { role: 'connection-form' } },
    title,
    h('div', { class: 'presets', role: 'group', 'aria-label': '快速选择厂商' }, h('span', { class: 'muted small' }, '快速选择：'), presetButtons),
    h(
      'div',
      { class: 'form-grid' },
      field('名称', inputs.name),
      field('模型 ID', inputs.model_id),
      field('OpenAI 兼容地址', inputs.openai_base_url, '两者至少填一个；同时填写时使用 OpenAI 兼容地址'),
      field('Anthropic 兼容地址', inputs.anthropic_base_url),
      h('div', { class: 'field' }, h('label', { for: (inputs.api_key.id = nextId('f')) }, 'API 密钥'), inputs.api_key, keyHint),
      h('label', { class: 'check' }, active, ' 启用（参与全部同步与余额自动同步）'),
    ),
    h('div', { class: 'form-actions' }, save, cancel),
    msg,
  );
  function reset() {
    editing = null;
    preset = null;
    for (const input of Object.values(inputs)) input.value = '';
    active.checked = true;
    for (const b of presetButtons) b.setAttribute('aria-pressed', 'false');
    title.textContent = '新建连接';
    keyHint.textContent = '密钥加密保存在本机，保存后不再显示。';
    inputs.api_key.placeholder = '';
    cancel.hidden = true;
  }
  cancel.addEventListener('click', () => {
    reset();
    setMessage(msg, '', 'info');
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, async () => {
      const body = {};
      for (const [k, input] of Object.entries(inputs)) {
        const v = input.value.trim();
        if (k === 'api_key') {
          if (input.value !== '') body.api_key = input.value;
        } else if (v !== '' || editing) {
          body[k] = v;
        }
      }
      if (preset) body.preset = preset;
      try {
        if (editing) {
          body.is_active = active.checked;
          const r = await api.put(`/api/connections/${editing}`, body);
          reset();
          if (r.key_cleared) {
            setMessage(msg, `已保存「${r.connection.name}」。${r.message}。`, 'warn');
          } else {
            setMessage(msg, `已保存「${r.connection.name}」。`, 'ok');
          }
        } else {
          const r = await api.post('/api/connections', body);
          reset();
          setMessage(msg, `已添加「${r.connection.name}」，可点击“测试”检查密钥。`, 'ok');
        }
        await onSaved();
      } catch (error) {
        inputs.api_key.value = '';
        setMessage(msg, `保存失败：${error.message}`, 'error');
      }
    });
  });
  return {
    node: form,
    edit(c) {
      reset();
      editing = c.id;
      title.textContent = `编辑连接「${c.name}」`;
      inputs.name.value = c.name ?? '';
      inputs.openai_base_url.value = c.openai_base_url ?? '';
      inputs.anthropic_base_url.value = c.anthropic_base_url ?? '';
      inputs.model_id.value = c.model_id ?? '';
      active.checked = Boolean(c.is_active);
      inputs.api_key.placeholder = c.has_api_key ? '已保存，留空则不修改' : '';
      keyHint.textContent = c.has_api_key
        ? '已保存的密钥不会显示；填写新密钥将替换它。'
        : c.api_key_unreadable
          ? c.api_key_problem
          : '当前没有保存密钥。';
      cancel.hidden = false;
      setMessage(msg, '', 'info');
      form.scrollIntoView({ block: 'start' });
      inputs.name.focus();
    },
  };
}

function summaryTable(summary) {
  return tableWrap(
    h(
      'table',
      { class: 'table', dataset: { role: 'balance-results' } },
      h('caption', { class: 'sr-only' }, '上次余额同步的结果'),
      h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, '连接'), h('th', { scope: 'col' }, '结果'), h('th', { scope: 'col', class: 'r' }, '余额'))),
      h(
        'tbody',
        {},
        (summary.results || []).map((r) =>
          h(
            'tr',
            { dataset: { connection: String(r.id) } },
            h('th', { scope: 'row' }, r.name),
            h('td', {}, r.ok ? badge('成功', 'ok') : badge(r.reason === 'not_supported' ? '不支持' : '失败', r.reason === 'not_supported' ? 'neutral' : 'warn'), r.ok ? '' : ` ${r.message || r.error || ''}`),
            h('td', { class: 'r' }, r.ok ? moneyText(r.balance_cny) : '—'),
          ),
        ),
      ),
    ),
  );
}

function balanceSyncView(config, reload) {
  const msg = message();
  const auto = h('input', { type: 'checkbox', dataset: { role: 'auto' }, checked: Boolean(config.auto_enabled) });
  const interval = h('input', { type: 'number', class: 'input', min: '0', max: '1440', step: '1', value: config.interval_minutes, dataset: { role: 'interval' } });
  const timeout = h('input', { type: 'number', class: 'input', min: '3', max: '60', step: '1', value: config.timeout_seconds, dataset: { role: 'timeout' } });
  const save = h('button', { type: 'submit', class: 'btn btn-primary' }, '保存设置');
  const run = h('button', { type: 'button', class: 'btn', dataset: { action: 'run-balance' } }, '立即同步余额');
  const form = h(
    'form',
    { class: 'inline-form', novalidate: true, dataset: { role: 'balance-config' } },
    h('label', { class: 'check' }, auto, ' 自动同步'),
    field('间隔（分钟，0 为不自动运行）', interval),
    field('单次超时（秒，3–60）', timeout),
    save,
    run,
  );
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, async () => {
      const minutes = Number(interval.value);
      const seconds = Number(timeout.value);
      if (!Number.isInteger(minutes) || minutes < 0 || minutes > 1440 || !Number.isInteger(seconds) || seconds < 3 || seconds > 60) {
        setMessage(msg, '间隔须为 0–1440 的整数分钟，超时须为 3–60 的整数秒。', 'error');
        return;
      }
      try {
        await api.patch('/api/connections/balance-sync/config', { auto_enabled: auto.checked, interval_minutes: minutes, timeout_seconds: seconds });
        await reload({ text: '余额同步设置已保存。', kind: 'ok' });
      } catch (error) {
        setMessage(msg, `保存失败：${error.message}`, 'error');
      }
    });
  });
  run.addEventListener('click', () =>
    busy(run, async () => {
      setMessage(msg, '正在同步全部启用连接的余额…', 'info');
      try {
        const r = await api.post('/api/connections/balance-sync/run');
        await reload({ text: `余额同步完成：${r.success_count} 个成功，${r.failed} 个失败。`, kind: r.failed ? 'info' : 'ok' }, true);
      } catch (error) {
        setMessage(msg, `同步失败：${error.message}`, 'error');
      }
    }),
  );
  const s = config.last_summary;
  const last = config.last_run_at
    ? h(
        'div',
        { class: 'stack', dataset: { role: 'last-run' } },
        h('p', {}, `上次运行：${fmt.dateTime(config.last_run_at)}`, s ? ` · 共 ${s.total} 个连接，成功 ${s.success_count}，失败 ${s.failed}（超时 ${s.timeout_seconds} 秒）` : ''),
        s && s.results && s.results.length ? summaryTable(s) : null,
      )
    : h('p', { class: 'muted', dataset: { role: 'last-run' } }, '尚未运行过余额同步。');
  return h('div', { class: 'stack' }, form, msg, last);
}

export async function render(root) {
  const listBox = h('div', {});
  const listMsg = message();
  const balanceBox = h('div', {});
  const syncAll = h('button', { type: 'button', class: 'btn', dataset: { action: 'sync-all' } }, '全部同步');
  let form = null;

  const loadList = async () => {
    const [list, nav] = await Promise.all([api.get('/api/connections'), api.get('/api/connections/nav-vendors')]);
    return { list, nav };
  };
  const actions = {
    edit: (c) => form.edit(c),
    refresh: async () => {
      // Keeps the result boxes: only the figures of each card change.
      const { list } = await loadList();
      for (const c of list.connections) {
        const line = listBox.querySelector(`[data-connection="${c.id}"] [data-role=figures]`);
        if (line) line.replaceWith(figuresLine(c));
      }
    },
    remove: async (c, button) => {
      if (!(await confirmDialog('删除连接', `确定删除「${c.name}」？它同步的用量记录会一并删除。`, '删除'))) return;
      await busy(button, async () => {
        try {
          const r = await api.del(`/api/connections/${c.id}`);
          await reloadList();
          setMessage(listMsg, r.message, 'ok');
        } catch (error) {
          setMessage(listMsg, `删除失败：${error.message}`, 'error');
        }
      });
    },
  };
  const reloadList = () => fill(listBox, loadList, ({ list, nav }) => drawGroups(list.connections, nav, actions));
  const reloadBalance = async (flash) => {
    await fill(balanceBox, () => api.get('/api/connections/balance-sync/config'), (config) => balanceSyncView(config, async (f, listToo) => {
      if (listToo) await reloadList();
      await reloadBalance(f);
    }));
    const el = flash && balanceBox.querySelector('.form-message');
    if (el) setMessage(el, flash.text, flash.kind);
  };
  form = connectionForm(reloadList);

  syncAll.addEventListener('click', () =>
    busy(syncAll, async () => {
      setMessage(listMsg, '正在同步全部启用的连接…', 'info');
      try {
        const r = await api.post('/api/connections/sync-all');
        const good = r.results.filter((x) => x.ok).length;
        await reloadList();
        setMessage(listMsg, `全部同步完成：${r.total} 个连接，${good} 个成功${r.total - good ? `，${r.total - good} 个失败` : ''}。`, r.total - good ? 'info' : 'ok');
      } catch (error) {
        setMessage(listMsg, `同步失败：${error.message}`, 'error');
      }
    }),
  );

  root.append(
    pageHeader('API 连接', '直连厂商 API：测试密钥、列出模型、同步近 30 天用量与账户余额。密钥加密保存在本机，不会再次显示。'),
    section('连接', { id: 'connections', note: '按侧栏厂商分组', actions: syncAll }, listMsg, listBox),
    section('添加或编辑连接', { id: 'connection-form' }, form.node),
    section('余额自动同步', { id: 'balance-sync', note: '定时刷新全部启用连接的余额' }, balanceBox),
  );
  await Promise.all([reloadList(), reloadBalance()]);
}
