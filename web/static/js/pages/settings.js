// 真实配置: the bill-level price of every model in the data (the user's own
// prices, the catalogue's suggestions), registry prices with inline
// overrides, the exchange rate, account balances, budgets, waste ratios and
// the store's care.

import { api } from '../api.js';
import * as fmt from '../format.js';
import { formulaLegend } from './overview.js';
import {
  h, badge, busy, confirmDialog, countText, emptyState, errorState, fill, loadingState, moneyText, nextId,
  pageHeader, PAGE_ROWS, section, setMessage, sortAndPage, tableWrap, tokenText,
} from '../ui.js';
import { adoptable, isUnpriced, openPriceForm, priceSourceBadge, referenceLine } from '../prices.js';
import { syncSettingsPanel } from '../devices.js';

const WASTE_FIELDS = [
  ['high_freq_ratio', '高频重复系数', '短时间内重复发送相同上下文时，按该比例估算可节省的部分'],
  ['cache_miss_ratio', '缓存未命中系数', '可缓存却未命中缓存的输入，按该比例估算浪费'],
  ['large_output_ratio', '超大输出系数', '超长输出中可压缩部分的比例'],
];

const EXCHANGE_SOURCES = { default: '默认值', user: '手动设置' };

function numberOrNull(text) {
  const t = String(text ?? '').trim();
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : NaN;
}

function field(label, input, hint) {
  const id = input.id || nextId('f');
  input.id = id;
  return h('div', { class: 'field' }, h('label', { for: id }, label), input, hint ? h('div', { class: 'hint' }, hint) : null);
}

function message() {
  return h('div', { class: 'form-message', 'aria-live': 'polite' });
}

// ---- models in use -----------------------------------------------------------

function drawModelsInUse(box, ov) {
  const st = ov.pricing_stats || {};
  const missing = ov.missing_pricing || [];
  box.replaceChildren(
    h(
      'div',
      { class: 'stats', dataset: { role: 'pricing-stats' } },
      h('div', { class: 'stat' }, h('div', { class: 'label' }, '官方价格'), h('div', { class: 'figure' }, `${st.official_models ?? '—'} 个模型`)),
      h('div', { class: 'stat' }, h('div', { class: 'label' }, '数据中的模型'), h('div', { class: 'figure', dataset: { role: 'used' } }, `${st.used_in_data ?? 0} 个`)),
      h('div', { class: 'stat' }, h('div', { class: 'label' }, '用户覆盖'), h('div', { class: 'figure', dataset: { role: 'overrides' } }, `${st.overrides ?? 0} 个`)),
      h('div', { class: 'stat' }, h('div', { class: 'label' }, '日志估算待配置'), h('div', { class: `figure ${st.missing_config ? 'warn-text' : ''}`, dataset: { role: 'missing' } }, `${st.missing_config ?? 0} 个`)),
    ),
    missing.length
      ? h(
          'ul',
          { class: 'chips', dataset: { role: 'missing-list' } },
          missing.map((m) => h('li', { class: 'chip chip-warn' }, h('strong', { class: 'mono' }, m.model), m.reason ? ` · ${m.reason}` : ' · 待配置单价')),
        )
      : h('p', { class: 'muted small' }, '数据中的模型都已按官方价格或你的覆盖计价。'),
    formulaLegend(ov.formula_legend || {}),
  );
}

// ---- bill-level prices --------------------------------------------------------

// Every model of the data with its bill-level price source and cost, the
// form to set the user's own price (also over a catalogue or registry price),
// removing it again, and adopting every suggestion at once.
function billPricesView(data, onChanged) {
  const msg = message();
  const rows = data.models || [];
  const edit = (model) => openPriceForm({ model, rows, onSaved: (r) => onChanged({ text: `已保存 ${r.model} 的单价。`, kind: 'ok' }) });
  const remove = (m, button) =>
    busy(button, async () => {
      try {
        await api.del(`/api/pricing/user-prices?model=${encodeURIComponent(m.model)}`);
        await onChanged({ text: `已删除 ${m.model} 的用户单价，恢复按公开价目或注册表计价。`, kind: 'ok' });
      } catch (error) {
        setMessage(msg, `恢复失败：${error.message}`, 'error');
      }
    });
  const candidates = adoptable(rows);
  const adopt = candidates.length
    ? h('button', { type: 'button', class: 'btn btn-primary', dataset: { action: 'adopt-all' } }, `采用全部建议（${candidates.length} 个）`)
    : null;
  if (adopt) {
    adopt.addEventListener('click', () =>
      busy(adopt, async () => {
        try {
          const r = await api.post('/api/pricing/adopt-suggestions');
          await onChanged({ text: `已采用 ${r.adopted} 个建议价格：${r.models.map((m) => m.model).join('、')}。`, kind: 'ok' });
        } catch (error) {
          setMessage(msg, `采用失败：${error.message}`, 'error');
        }
      }),
    );
  }
  const head = h(
    'div',
    { class: 'bill-head' },
    h('div', {}, h('div', { class: 'label' }, '账单估算合计'), h('div', { class: 'rate-figure' }, moneyText(data.bill_cost_cny, { dataset: { role: 'bill-estimate', value: String(data.bill_cost_cny) } })), referenceLine(data.bill_reference_cost_cny)),
    adopt,
  );
  const suggestionText = (m) => {
    const s = m.suggestion;
    if (!s || m.bill_price_source === 'catalogue') return h('span', { class: 'muted' }, '—');
    return h('div', { class: 'small' }, `${s.display_name}（${s.source_label}，核对于 ${s.checked}）`, m.suggestion_exact ? null : h('div', { class: 'warn-text' }, '名称相近，待确认'));
  };
  const table = rows.length
    ? tableWrap(
        h(
          'table',
          { class: 'table table-models', dataset: { role: 'bill-prices' } },
          h('caption', { class: 'sr-only' }, '数据中每个模型的账单估算单价来源与金额'),
          h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, '模型'), h('th', { scope: 'col', class: 'r' }, 'Token'), h('th', { scope: 'col', class: 'r' }, '账单估算'), h('th', { scope: 'col' }, '价格来源'), h('th', { scope: 'col' }, '建议'), h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, '操作')))),
          h(
            'tbody',
            {},
            rows.map((m) => [
              h(
                'tr',
                { class: 'model-row', dataset: { model: m.model } },
                h('th', { scope: 'row' }, h('div', {}, m.display_name), m.display_name !== m.model ? h('div', { class: 'mono muted small' }, m.model) : null, m.vendor ? h('div', { class: 'muted small' }, m.vendor) : null),
                h('td', { class: 'r' }, tokenText(m.input_tokens + m.output_tokens + m.cache_read_tokens + m.cache_write_5m_tokens + m.cache_write_1h_tokens)),
                h('td', { class: 'r strong', dataset: { col: 'bill' } }, moneyText(m.bill_cost_cny)),
                h('td', {}, priceSourceBadge(m)),
                h('td', { dataset: { col: 'suggestion' } }, suggestionText(m)),
                h(
                  'td',
                  { class: 'actions' },
                  h('button', { type: 'button', class: `btn btn-small${isUnpriced(m) ? ' btn-primary' : ''}`, 'aria-haspopup': 'dialog', dataset: { action: 'edit-price' }, 'aria-label': `设置 ${m.model} 的单价`, onclick: () => edit(m.model) }, isUnpriced(m) ? '设置单价' : '改用我的单价'),
                  m.bill_price_source === 'user_price'
                    ? h('button', { type: 'button', class: 'btn btn-small btn-quiet', dataset: { action: 'remove-price' }, 'aria-label': `恢复 ${m.model}：删除用户单价`, onclick: (e) => remove(m, e.currentTarget) }, '恢复')
                    : null,
                ),
              ),
              h('tr', { class: 'formula-row', dataset: { attached: '' } }, h('td', { colspan: '6', class: 'formula', dataset: { role: 'formula' } }, m.bill_formula)),
            ]),
          ),
        ),
      )
    : emptyState('数据中还没有模型。');
  if (rows.length > PAGE_ROWS) table.append(sortAndPage(table.querySelector('table')).bar);
  return { node: h('div', { class: 'stack' }, head, msg, table, h('p', { class: 'hint' }, data.bill_formula_display)), edit };
}

// ---- price list --------------------------------------------------------------

// A price per million tokens in CNY, for sorting prices of both currencies.
function inCny(m, price) {
  if (price === null || price === undefined) return '';
  return String(m.currency === 'USD' ? price * (m.usd_to_cny || 0) : price);
}

function priceTable(state, reloadAll) {
  const root = h('div', { class: 'price-list' });
  const msg = message();
  const search = h('input', { type: 'search', placeholder: '按模型、名称或厂商筛选', 'aria-label': '筛选模型', class: 'input', dataset: { role: 'price-filter' } });
  const vendorSelect = h('select', { class: 'input', 'aria-label': '按厂商筛选' }, h('option', { value: '' }, '全部厂商'));
  const onlyOverride = h('input', { type: 'checkbox', id: nextId('only') });
  const counter = h('span', { class: 'muted small', dataset: { role: 'price-count' } });
  const tbody = h('tbody', {});
  let editing = null;

  const vendors = [...new Set(state.models.map((m) => m.vendor))].sort((a, b) => a.localeCompare(b));
  for (const v of vendors) vendorSelect.append(h('option', { value: v }, v));

  function visible() {
    const q = search.value.trim().toLowerCase();
    return state.models.filter(
      (m) =>
        (!q || [m.model_id, m.display_name, m.vendor].some((t) => String(t || '').toLowerCase().includes(q))) &&
        (!vendorSelect.value || m.vendor === vendorSelect.value) &&
        (!onlyOverride.checked || m.has_override),
    );
  }

  function viewRow(m) {
    const edit = h('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'edit' }, 'aria-label': `编辑 ${m.display_name} 的价格`, onclick: () => startEdit(m.model_id) }, '编辑');
    const reset = m.has_override
      ? h('button', { type: 'button', class: 'btn btn-small btn-quiet', dataset: { action: 'reset' }, 'aria-label': `恢复 ${m.display_name} 的官方价格`, onclick: (e) => resetOverride(m, e.currentTarget) }, '恢复官方价')
      : null;
    return h(
      'tr',
      { dataset: { model: m.model_id }, class: m.has_override ? 'overridden' : '' },
      h('th', { scope: 'row' }, h('div', {}, m.display_name), h('div', { class: 'mono muted small' }, m.model_id)),
      h('td', {}, m.vendor, h('div', { class: 'muted small' }, fmt.regionName(m.region))),
      h('td', { dataset: { col: 'hit', value: inCny(m, m.input_cache_hit_per_m) }, class: 'r' }, fmt.price(m.input_cache_hit_per_m, m.currency)),
      h('td', { dataset: { col: 'miss', value: inCny(m, m.input_cache_miss_per_m) }, class: 'r' }, fmt.price(m.input_cache_miss_per_m, m.currency)),
      h('td', { dataset: { col: 'output', value: inCny(m, m.output_per_m) }, class: 'r' }, fmt.price(m.output_per_m, m.currency)),
      h(
        'td',
        { dataset: { col: 'source' } },
        badge(fmt.priceSourceName(m.source), m.source === 'official' ? 'neutral' : 'info'),
        m.needs_user_config ? badge('待配置', 'warn') : null,
        h('div', { class: 'muted small source-label' }, m.source_url ? h('a', { href: m.source_url, target: '_blank', rel: 'noopener noreferrer' }, m.source_label) : m.source_label),
      ),
      h('td', { class: 'actions' }, edit, reset),
    );
  }

  function editRow(m) {
    const currency = h('select', { class: 'input input-small', 'aria-label': '币种', dataset: { field: 'currency' } }, h('option', { value: 'CNY' }, 'CNY ¥'), h('option', { value: 'USD' }, 'USD $'));
    currency.value = m.currency === 'CNY' ? 'CNY' : 'USD';
    const num = (name, label, value) => h('input', { type: 'number', step: 'any', class: 'input input-small', 'aria-label': label, dataset: { field: name }, value: value ?? '' });
    const hit = num('input_cache_hit_per_m', '缓存命中输入单价（每百万 Token）', m.input_cache_hit_per_m);
    const miss = num('input_cache_miss_per_m', '未命中输入单价（每百万 Token）', m.input_cache_miss_per_m);
    const out = num('output_per_m', '输出单价（每百万 Token）', m.output_per_m);
    const note = h('input', { type: 'text', class: 'input input-small', 'aria-label': '来源说明', placeholder: '用户填写（官方单价）', dataset: { field: 'source_note' } });
    const save = h('button', { type: 'button', class: 'btn btn-small btn-primary', dataset: { action: 'save' } }, '保存');
    const cancel = h('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'cancel' } }, '取消');
    const row = h(
      'tr',
      { class: 'editing', dataset: { model: m.model_id } },
      h('th', { scope: 'row' }, h('div', {}, m.display_name), h('div', { class: 'mono muted small' }, m.model_id), h('div', { class: 'edit-currency' }, currency)),
      h('td', {}, m.vendor),
      h('td', { class: 'r', dataset: { value: inCny(m, m.input_cache_hit_per_m) } }, hit),
      h('td', { class: 'r', dataset: { value: inCny(m, m.input_cache_miss_per_m) } }, miss),
      h('td', { class: 'r', dataset: { value: inCny(m, m.output_per_m) } }, out),
      h('td', {}, note),
      h('td', { class: 'actions' }, save, cancel),
    );
    const submit = () =>
      busy(save, async () => {
        const values = { hit: numberOrNull(hit.value), miss: numberOrNull(miss.value), out: numberOrNull(out.value) };
        if (Object.values(values).some((v) => Number.isNaN(v))) {
          setMessage(msg, '单价必须是数字。', 'error');
          return;
        }
        const body = { currency: currency.value, input_cache_hit_per_m: values.hit, input_cache_miss_per_m: values.miss };
        if (values.out !== null) body.output_per_m = values.out;
        if (note.value.trim()) body.source_note = note.value.trim();
        try {
          const r = await api.put(`/api/settings/pricing/${encodeURIComponent(m.model_id)}`, body);
          if (!r.ok) {
            setMessage(msg, `保存失败：${r.error || '未知原因'}`, 'error');
            return;
          }
          editing = null;
          await reloadAll(r.model_id);
          setMessage(msg, `已保存 ${m.display_name}（${r.model_id}）的价格覆盖。`, 'ok');
        } catch (error) {
          setMessage(msg, `保存失败：${error.message}`, 'error');
        }
      });
    save.addEventListener('click', submit);
    cancel.addEventListener('click', () => {
      editing = null;
      draw(m.model_id);
      msg.textContent = '';
    });
    row.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        cancel.click();
      } else if (e.key === 'Enter' && e.target.tagName === 'INPUT') {
        e.preventDefault();
        submit();
      }
    });
    return row;
  }

  function draw(focusModel) {
    const rows = visible();
    counter.textContent = `显示 ${rows.length} / ${state.models.length} 个模型`;
    tbody.replaceChildren(...rows.map((m) => (m.model_id === editing ? editRow(m) : viewRow(m))));
    if (!rows.length) tbody.append(h('tr', {}, h('td', { colspan: '7' }, emptyState('没有符合筛选条件的模型。'))));
    const focusRow = focusModel && tbody.querySelector(`tr[data-model="${CSS.escape(focusModel)}"]`);
    pager.refresh(focusRow);
    if (focusModel) {
      const row = tbody.querySelector(`tr[data-model="${CSS.escape(focusModel)}"]`);
      const target = row && (row.querySelector('.editing input[data-field=output_per_m]') || row.querySelector('[data-action=edit]'));
      if (target) target.focus();
    }
  }

  function startEdit(id) {
    editing = id;
    draw(id);
  }

  async function resetOverride(m, button) {
    await busy(button, async () => {
      try {
        await api.del(`/api/settings/pricing/${encodeURIComponent(m.model_id)}`);
        await reloadAll(m.model_id);
        setMessage(msg, `已恢复 ${m.display_name} 的官方价格。`, 'ok');
      } catch (error) {
        setMessage(msg, `恢复失败：${error.message}`, 'error');
      }
    });
  }

  search.addEventListener('input', () => draw());
  vendorSelect.addEventListener('change', () => draw());
  onlyOverride.addEventListener('change', () => draw());

  const table = h(
    'table',
    { class: 'table table-prices', dataset: { role: 'prices' } },
    h('caption', { class: 'sr-only' }, '价格表：每百万 Token 单价'),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, '模型'), h('th', { scope: 'col' }, '厂商'), h('th', { scope: 'col', class: 'r' }, '命中输入'), h('th', { scope: 'col', class: 'r' }, '未命中输入'), h('th', { scope: 'col', class: 'r' }, '输出'), h('th', { scope: 'col' }, '来源'), h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, '操作')))),
    tbody,
  );
  const pager = sortAndPage(table);
  root.append(
    h('div', { class: 'toolbar' }, search, vendorSelect, h('label', { class: 'check', for: onlyOverride.id }, onlyOverride, '仅看已覆盖'), counter),
    msg,
    h('div', { class: 'table-wrap', tabindex: '0', role: 'region', 'aria-label': '价格表' }, table),
    pager.bar,
  );
  draw();
  return {
    node: root,
    update(models, focusModel) {
      state.models = models;
      draw(focusModel);
    },
  };
}

// ---- exchange rate -------------------------------------------------------------

function exchangeView(ov, reload) {
  const ex = ov.exchange || {};
  const msg = message();
  const rate = h('input', { type: 'number', step: 'any', min: '0', class: 'input', value: ex.rate ?? '', dataset: { role: 'rate-input' } });
  const save = h('button', { type: 'submit', class: 'btn btn-primary' }, '保存汇率');
  const sync = h('button', { type: 'button', class: 'btn', dataset: { action: 'sync' } }, '在线同步');
  const form = h('form', { class: 'inline-form', novalidate: true }, field('1 USD 兑换人民币', rate), save, sync);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, async () => {
      const value = numberOrNull(rate.value);
      if (value === null || Number.isNaN(value)) {
        setMessage(msg, '请输入汇率数字。', 'error');
        return;
      }
      try {
        const r = await api.put('/api/settings/exchange-rate', { rate: value });
        await reload({ id: 'exchange', text: `汇率已设为 1 USD = ${fmt.shortest(r.rate)} CNY。`, kind: 'ok' });
      } catch (error) {
        setMessage(msg, `保存失败：${error.message}`, 'error');
      }
    });
  });
  sync.addEventListener('click', () =>
    busy(sync, async () => {
      setMessage(msg, '正在同步汇率…', 'info');
      try {
        const r = await api.post('/api/settings/exchange-rate/sync');
        if (r.ok) {
          await reload({ id: 'exchange', text: `同步成功：1 USD = ${fmt.shortest(r.rate)} CNY（来源：${r.source}）。`, kind: 'ok' });
        } else {
          setMessage(msg, `同步失败：${r.error}。当前仍使用汇率 ${fmt.shortest(r.rate)}。`, 'error');
        }
      } catch (error) {
        setMessage(msg, `同步失败：${error.message}`, 'error');
      }
    }),
  );
  return { node: h('div', { class: 'stack' }, h('div', { class: 'rate-now', dataset: { role: 'rate-now' } }, h('span', { class: 'rate-figure' }, `1 USD = ${fmt.shortest(ex.rate)} CNY`), h('span', { class: 'muted small' }, `来源：${EXCHANGE_SOURCES[ex.source] || ex.source || '—'} · 更新于 ${fmt.dateTime(ex.updated_at)}`)), form, msg), msg };
}

// ---- time zone -----------------------------------------------------------------

// The zones offered: the machine's own, then whole and half-hour offsets.
const ZONE_CHOICES = [['local', '本机时区'], ...['-12:00', '-11:00', '-10:00', '-09:00', '-08:00', '-07:00', '-06:00', '-05:00', '-04:00', '-03:00', '-02:00', '-01:00', '+00:00', '+01:00', '+02:00', '+03:00', '+03:30', '+04:00', '+05:00', '+05:30', '+06:00', '+07:00', '+08:00', '+09:00', '+09:30', '+10:00', '+11:00', '+12:00', '+13:00', '+14:00'].map((z) => [z, `UTC${z}`])];

function timeZoneView(tz, reload) {
  const msg = message();
  const current = tz.time_zone || 'local';
  const select = h('select', { class: 'input', dataset: { role: 'time-zone' } }, ZONE_CHOICES.map(([value, label]) => h('option', { value, selected: value === current }, label)));
  if (!ZONE_CHOICES.some(([value]) => value === current)) select.prepend(h('option', { value: current, selected: true }, tz.label || current));
  const save = h('button', { type: 'submit', class: 'btn btn-primary' }, '保存时区');
  const form = h('form', { class: 'inline-form', novalidate: true }, field('按此时区划分“今天”“本月”等日期', select), save);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, async () => {
      try {
        const r = await api.put('/api/settings/time-zone', { time_zone: select.value });
        await reload({ text: `时区已设为 ${r.label}。`, kind: 'ok' });
      } catch (error) {
        setMessage(msg, `保存失败：${error.message}`, 'error');
      }
    });
  });
  return h('div', { class: 'stack' }, h('div', { class: 'muted small', dataset: { role: 'time-zone-now' } }, `当前：${tz.label || '本机时区'}`), form, msg);
}

// ---- accounts ------------------------------------------------------------------

function accountsView(accounts, ov, reload) {
  const msg = message();
  const balances = Object.values(accounts.balances || {});
  const listId = nextId('keys');
  const keyInput = h('input', { type: 'text', class: 'input', list: listId, placeholder: 'vendor:DeepSeek', dataset: { role: 'account-key' } });
  const amount = h('input', { type: 'number', step: 'any', min: '0', class: 'input', dataset: { role: 'account-balance' } });
  const label = h('input', { type: 'text', class: 'input', placeholder: '例如：DeepSeek 充值', dataset: { role: 'account-label' } });
  const save = h('button', { type: 'submit', class: 'btn btn-primary' }, '保存余额');
  const datalist = h(
    'datalist',
    { id: listId },
    (accounts.vendors || []).map((v) => h('option', { value: `vendor:${v}` })),
    (ov.api_accounts || []).map((a) => h('option', { value: a.balance_key }, a.name)),
  );
  const form = h('form', { class: 'inline-form', novalidate: true }, field('余额键', keyInput), field('余额（¥）', amount), field('备注', label), save, datalist);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, async () => {
      const key = keyInput.value.trim();
      if (!key) {
        setMessage(msg, '请填写余额键，例如 vendor:DeepSeek。', 'error');
        return;
      }
      const value = numberOrNull(amount.value);
      if (Number.isNaN(value)) {
        setMessage(msg, '余额必须是数字。', 'error');
        return;
      }
      const body = { label: label.value.trim() };
      if (value !== null) body.balance_cny = value;
      try {
        await api.put(`/api/settings/accounts/${encodeURIComponent(key)}`, body);
        await reload({ id: 'accounts', text: `已保存余额「${key}」。`, kind: 'ok' });
      } catch (error) {
        setMessage(msg, `保存失败：${error.message}`, 'error');
      }
    });
  });
  const remove = async (row, button) => {
    const yes = await confirmDialog('删除余额', `确定删除余额「${row.key}」吗？`, '删除');
    if (!yes) return;
    await busy(button, async () => {
      try {
        await api.del(`/api/settings/accounts/${encodeURIComponent(row.key)}`);
        await reload({ id: 'accounts', text: `已删除余额「${row.key}」。`, kind: 'ok' });
      } catch (error) {
        setMessage(msg, `删除失败：${error.message}`, 'error');
      }
    });
  };
  const table = balances.length
    ? tableWrap(
        h(
          'table',
          { class: 'table', dataset: { role: 'balances' } },
          h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, '键'), h('th', { scope: 'col' }, '备注'), h('th', { scope: 'col', class: 'r' }, '余额'), h('th', { scope: 'col' }, '更新时间'), h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, '操作')))),
          h(
            'tbody',
            {},
            balances.map((b) =>
              h(
                'tr',
                { dataset: { key: b.key } },
                h('th', { scope: 'row', class: 'mono' }, b.key),
                h('td', {}, b.label || '—'),
                h('td', { class: 'r strong' }, moneyText(b.balance_cny)),
                h('td', {}, fmt.dateTime(b.updated_at)),
                h('td', { class: 'actions' }, h('button', { type: 'button', class: 'btn btn-small btn-quiet', 'aria-label': `删除余额 ${b.key}`, onclick: (e) => remove(b, e.currentTarget) }, '删除')),
              ),
            ),
          ),
        ),
      )
    : emptyState('尚未录入账户余额。');
  const apiAccounts = ov.api_accounts || [];
  const apiTable = apiAccounts.length
    ? h(
        'div',
        {},
        h('h3', { class: 'sub-title' }, 'API 连接余额'),
        tableWrap(
          h(
            'table',
            { class: 'table', dataset: { role: 'api-accounts' } },
            h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, '连接'), h('th', { scope: 'col' }, '余额来源'), h('th', { scope: 'col', class: 'r' }, '余额'), h('th', { scope: 'col', class: 'r' }, '已用'), h('th', { scope: 'col', class: 'r' }, '剩余'))),
            h(
              'tbody',
              {},
              apiAccounts.map((a) =>
                h(
                  'tr',
                  {},
                  h('th', { scope: 'row' }, a.name, h('div', { class: 'mono muted small' }, a.balance_key)),
                  h('td', {}, a.balance_source === 'api_query' ? 'API 查询' : a.balance_source === 'manual' ? '手动录入' : '未知'),
                  h('td', { class: 'r' }, moneyText(a.balance_cny)),
                  h('td', { class: 'r' }, moneyText(a.spent_cny)),
                  h('td', { class: 'r strong' }, moneyText(a.remaining_cny)),
                ),
              ),
            ),
          ),
        ),
      )
    : null;
  return h('div', { class: 'stack' }, table, apiTable, h('h3', { class: 'sub-title' }, '录入或修改余额'), form, h('p', { class: 'hint' }, '厂商余额的键为 vendor:厂商名（账单中心按它对比官方账单）；API 连接余额的键为 api:连接编号。'), msg);
}

// ---- budgets -------------------------------------------------------------------

function budgetsView(ov, reload) {
  const msg = message();
  const vendorGrid = h('div', { class: 'budget-grid', dataset: { role: 'vendor-budgets' } });
  const platformGrid = h('div', { class: 'budget-grid', dataset: { role: 'platform-budgets' } });
  const addInput = (grid, kind, name, value) => {
    const label = kind === 'vendor' ? (name === '_default' ? '其他厂商（默认）' : name) : fmt.toolName(name);
    const input = h('input', { type: 'number', step: 'any', min: '0', class: 'input', value: value ?? '', dataset: { kind, name } });
    grid.append(field(label, input));
    return input;
  };
  for (const [name, value] of Object.entries(ov.vendor_budgets || {})) addInput(vendorGrid, 'vendor', name, value);
  for (const [name, value] of Object.entries(ov.platform_budgets || {})) addInput(platformGrid, 'platform', name, value);

  const newName = h('input', { type: 'text', class: 'input', placeholder: '厂商名，例如 Naver', 'aria-label': '新增厂商名' });
  const newAmount = h('input', { type: 'number', step: 'any', min: '0', class: 'input', 'aria-label': '新增厂商月度预算' });
  const addButton = h('button', { type: 'button', class: 'btn' }, '添加');
  addButton.addEventListener('click', () => {
    const name = newName.value.trim();
    if (!name) {
      setMessage(msg, '请填写厂商名。', 'error');
      return;
    }
    if (vendorGrid.querySelector(`input[data-name="${CSS.escape(name)}"]`)) {
      setMessage(msg, `厂商「${name}」已在列表中。`, 'error');
      return;
    }
    addInput(vendorGrid, 'vendor', name, newAmount.value).focus();
    newName.value = '';
    newAmount.value = '';
    setMessage(msg, `已添加「${name}」，保存后生效。`, 'info');
  });

  const save = h('button', { type: 'submit', class: 'btn btn-primary' }, '保存预算');
  const form = h(
    'form',
    { novalidate: true, class: 'stack' },
    h('h3', { class: 'sub-title' }, '厂商月度预算（¥）'),
    vendorGrid,
    h('div', { class: 'inline-form' }, newName, newAmount, addButton),
    h('h3', { class: 'sub-title' }, '工具平台月度预算（¥）'),
    platformGrid,
    h('div', { class: 'form-actions' }, save),
    msg,
  );
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, async () => {
      const collect = (grid) => {
        const out = {};
        for (const input of grid.querySelectorAll('input[data-name]')) {
          const v = numberOrNull(input.value);
          if (v === null || Number.isNaN(v)) throw new Error(`「${input.closest('.field').querySelector('label').textContent}」的预算必须是数字。`);
          out[input.dataset.name] = v;
        }
        return out;
      };
      let body;
      try {
        body = { vendor_budgets: collect(vendorGrid), platform_budgets: collect(platformGrid) };
      } catch (error) {
        setMessage(msg, error.message, 'error');
        return;
      }
      try {
        await api.patch('/api/settings/budgets', body);
        await reload({ id: 'budgets', text: '预算已保存。', kind: 'ok' });
      } catch (error) {
        setMessage(msg, `保存失败：${error.message}`, 'error');
      }
    });
  });
  return form;
}

// ---- waste ratios --------------------------------------------------------------

function wasteView(ov, reload) {
  const msg = message();
  const ratios = ov.waste_ratios || {};
  const inputs = {};
  const fields = WASTE_FIELDS.map(([key, label, hint]) => {
    inputs[key] = h('input', { type: 'number', step: '0.05', min: '0', max: '1', class: 'input', value: ratios[key] ?? '', dataset: { ratio: key } });
    return field(label, inputs[key], hint);
  });
  const save = h('button', { type: 'submit', class: 'btn btn-primary' }, '保存系数');
  const form = h('form', { novalidate: true, class: 'stack' }, h('div', { class: 'ratio-grid' }, fields), h('div', { class: 'form-actions' }, save), msg);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, async () => {
      const body = {};
      for (const [key] of WASTE_FIELDS) {
        const v = numberOrNull(inputs[key].value);
        if (Number.isNaN(v)) {
          setMessage(msg, '系数必须是 0 到 1 之间的数字。', 'error');
          return;
        }
        if (v !== null) body[key] = v;
      }
      try {
        await api.put('/api/settings/waste-ratios', body);
        await reload({ id: 'waste', text: '浪费系数已保存。', kind: 'ok' });
      } catch (error) {
        setMessage(msg, `保存失败：${error.message}`, 'error');
      }
    });
  });
  return form;
}

// ---- store ---------------------------------------------------------------------

function storeView(reloadStats) {
  const statsBox = h('div', { dataset: { role: 'db-stats' } });
  const msg = message();
  const days = h('input', { type: 'number', min: '30', max: '365', step: '1', class: 'input', value: '90', dataset: { role: 'retention' } });
  const go = h('button', { type: 'submit', class: 'btn btn-danger' }, '归档旧明细');
  const form = h('form', { class: 'inline-form', novalidate: true }, field('保留最近天数（30–365）', days), go);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const n = numberOrNull(days.value);
    if (n === null || Number.isNaN(n)) {
      setMessage(msg, '请输入保留天数。', 'error');
      return;
    }
    const yes = await confirmDialog('归档旧明细', `将删除 ${n} 天之前的事件明细，日汇总与月汇总不受影响。此操作无法撤销，确定继续吗？`, '确认归档');
    if (!yes) {
      setMessage(msg, '已取消归档。', 'info');
      return;
    }
    await busy(go, async () => {
      try {
        const r = await api.post(`/api/settings/archive?retention_days=${encodeURIComponent(String(days.value).trim())}`);
        setMessage(msg, r.note, 'ok');
        await reloadStats();
      } catch (error) {
        setMessage(msg, `归档失败：${error.message}`, 'error');
      }
    });
  });
  const draw = (s) =>
    h(
      'div',
      { class: 'stats' },
      h('div', { class: 'stat', dataset: { role: 'total-events' } }, h('div', { class: 'label' }, '事件明细'), h('div', { class: 'figure' }, countText(s.total_events), ' 条')),
      h('div', { class: 'stat' }, h('div', { class: 'label' }, '时间范围'), h('div', { class: 'figure small-figure' }, s.oldest_event ? `${fmt.dateTime(s.oldest_event)} 至 ${fmt.dateTime(s.newest_event)}` : '—')),
      h('div', { class: 'stat', dataset: { role: 'db-size' } }, h('div', { class: 'label' }, '存储大小'), h('div', { class: 'figure' }, `${(s.db_size_mb ?? 0).toFixed(2)} MB`)),
      h('div', { class: 'stat' }, h('div', { class: 'label' }, '汇总行'), h('div', { class: 'figure small-figure' }, `日汇总 ${fmt.count(s.daily_summary_rows)} · 月汇总 ${fmt.count(s.monthly_summary_rows)}`)),
    );
  return {
    node: h('div', { class: 'stack' }, statsBox, h('h3', { class: 'sub-title' }, '归档'), h('p', { class: 'muted small' }, '删除较早的事件明细以缩小存储；总览的每日趋势与月度汇总保留。'), form, msg),
    load: () => fill(statsBox, () => api.get('/api/settings/db-stats'), draw),
  };
}

// ---- page ----------------------------------------------------------------------

const SECTIONS = [
  ['models-in-use', '数据中的模型'],
  ['bill-prices', '模型单价（账单估算）'],
  ['prices', '价格表'],
  ['exchange', '汇率'],
  ['time-zone', '时区'],
  ['accounts', '账户余额'],
  ['budgets', '预算'],
  ['waste', '浪费系数'],
  ['store', '存储'],
];

export async function render(root) {
  const jump = h(
    'nav',
    { class: 'subnav', 'aria-label': '本页分区' },
    SECTIONS.map(([id, title]) =>
      h('button', {
        type: 'button',
        class: 'subnav-item',
        onclick: () => {
          const target = document.getElementById(id);
          target.scrollIntoView({ behavior: 'smooth', block: 'start' });
          target.querySelector('h2').setAttribute('tabindex', '-1');
          target.querySelector('h2').focus({ preventScroll: true });
        },
      }, title),
    ),
  );
  root.append(pageHeader('真实配置', '让数字变真实：核对价格、覆盖单价、设置汇率、录入余额与预算、维护存储。'), jump);
  const boxes = Object.fromEntries(SECTIONS.map(([id]) => [id, h('div', {})]));
  const notes = {
    'models-in-use': '数据中出现的模型及其计价来源（日志估算）',
    'bill-prices': '账单估算的单价依次取：你设定的单价、公开价目、官方注册表、参考价；每百万 Token 计',
    prices: '每百万 Token 单价；覆盖只改你填写的价格，留空则沿用官方价',
    exchange: '国际模型按美元计价，再按此汇率折算人民币',
    'time-zone': '各页的时间段与每日图表按此时区的日历日计算',
    accounts: '账户充值余额，只与厂商 API 官方账单对比',
    budgets: '月度预算为规划数，与日志估算对比',
    waste: '浪费诊断用于估算节省的比例，取值 0 到 1',
    store: '存储统计与旧明细归档',
  };
  for (const [id, title] of SECTIONS) root.append(section(title, { id, note: notes[id] }, boxes[id]));
  root.append(section('多设备与团队导出', { id: 'sync', note: '多台电脑通过你自己的同步文件夹合并统计；团队可导出到 OpenTelemetry' }, syncSettingsPanel()));

  let table = null;
  const store = storeView(() => store.load());
  boxes.store.replaceChildren(store.node);

  const loadOverview = async () => {
    const [ov, accounts] = await Promise.all([api.get('/api/settings/overview'), api.get('/api/settings/accounts')]);
    drawModelsInUse(boxes['models-in-use'], ov);
    boxes.exchange.replaceChildren(exchangeView(ov, reloadOverview).node);
    boxes.accounts.replaceChildren(accountsView(accounts, ov, reloadOverview));
    boxes.budgets.replaceChildren(budgetsView(ov, reloadOverview));
    boxes.waste.replaceChildren(wasteView(ov, reloadOverview));
  };
  const overviewBoxes = ['models-in-use', 'exchange', 'accounts', 'budgets', 'waste'];
  // Redraws every part that comes from the overview; `flash` puts a message
  // under the form of the part that caused the reload.
  async function reloadOverview(flash) {
    try {
      await loadOverview();
      const el = flash && boxes[flash.id].querySelector('.form-message');
      if (el) setMessage(el, flash.text, flash.kind);
    } catch (error) {
      const retry = () => {
        for (const id of overviewBoxes) boxes[id].replaceChildren(loadingState());
        reloadOverview();
      };
      for (const id of overviewBoxes) boxes[id].replaceChildren(errorState(error, retry));
    }
  }
  const reloadPrices = async (focusModel) => {
    const pricing = await api.get('/api/settings/pricing');
    if (table) table.update(pricing.models, focusModel);
    return pricing;
  };
  const afterPriceChange = async (focusModel) => {
    await Promise.all([reloadPrices(focusModel), reloadOverview()]);
  };

  // The bill-level price section, drawn again after each change with its
  // message; the models-in-use list follows a new price too.
  async function reloadBill(flash) {
    try {
      const data = await api.get('/api/pricing/models');
      boxes['bill-prices'].replaceChildren(billPricesView(data, reloadBill).node);
      const el = flash && boxes['bill-prices'].querySelector('.form-message');
      if (el) setMessage(el, flash.text, flash.kind);
      if (flash) await reloadOverview();
    } catch (error) {
      boxes['bill-prices'].replaceChildren(errorState(error, () => reloadBill()));
    }
  }

  async function reloadZone(flash) {
    try {
      const tz = await api.get('/api/settings/time-zone');
      fmt.setStoreZone(tz);
      boxes['time-zone'].replaceChildren(timeZoneView(tz, reloadZone));
      const el = flash && boxes['time-zone'].querySelector('.form-message');
      if (el) setMessage(el, flash.text, flash.kind);
    } catch (error) {
      boxes['time-zone'].replaceChildren(errorState(error, () => reloadZone()));
    }
  }

  for (const id of overviewBoxes) boxes[id].replaceChildren(loadingState());
  boxes['bill-prices'].replaceChildren(loadingState());
  boxes['time-zone'].replaceChildren(loadingState());
  await Promise.all([
    reloadBill(),
    reloadZone(),
    reloadOverview(),
    fill(boxes.prices, () => api.get('/api/settings/pricing'), (pricing) => {
      table = priceTable({ models: pricing.models }, afterPriceChange);
      return table.node;
    }),
    store.load(),
  ]);
}
