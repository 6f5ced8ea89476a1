// The bill-level estimate on the pages: the headline figure with the log
// estimate beside it, a model's price source as a badge, and the form that
// sets a model's own price (PUT /api/pricing/user-prices).

import { api } from './api.js';
import * as fmt from './format.js';
import { h, badge, busy, moneyText, nextId, setMessage, toast } from './ui.js';

export const BILL_INCLUDES = '含缓存读写，按调用时间与分档计价';
export const LOG_NOTE = '日志估算只计输入、输出 Token，按内置注册表价格';

const UNPRICED = new Set(['reference', 'needs_user_config']);
const TONES = { user_price: 'info', user_override: 'info', catalogue: 'ok', registry: 'neutral', reference: 'warn', needs_user_config: 'warn' };
const NAMES = { user_price: '用户设定', user_override: '用户设定', catalogue: '公开价目', registry: '官方注册表', reference: '参考价', needs_user_config: '待配置' };

// True when the model's bill-level price is a guess: the reference price,
// or nothing until the user sets one.
export function isUnpriced(row) {
  return UNPRICED.has(row && row.bill_price_source);
}

// Whether the user can price the row: calls without a model name cannot be.
export function priceable(row) {
  return Boolean(row && row.model && row.model !== 'unknown');
}

// The models that adopting every suggestion would price.
export function adoptable(rows) {
  return rows.filter((m) => isUnpriced(m) && m.suggestion);
}

// "公开价目 · 2027-01-01": the source's name, with the catalogue's checked
// date, which the label carries as "核对于 <date>".
export function priceSourceText(row) {
  const name = row.bill_price_source_name || NAMES[row.bill_price_source] || '—';
  const m = /核对于 (\d{4}-\d{2}-\d{2})/.exec(row.bill_price_label || '');
  return row.bill_price_source === 'catalogue' && m ? `${name} · 核对于 ${m[1]}` : name;
}

// The badge of a model's price source; for an unpriced model, given
// `onPrice`, a button that opens the price form.
export function priceSourceBadge(row, onPrice) {
  const text = priceSourceText(row);
  const attrs = { title: row.bill_price_label || text, dataset: { role: 'price-source', source: row.bill_price_source || '' } };
  if (onPrice && isUnpriced(row) && priceable(row)) {
    return h(
      'button',
      { type: 'button', class: 'badge badge-warn badge-button', 'aria-haspopup': 'dialog', 'aria-label': `${text}：为 ${row.model} 设置单价`, onclick: () => onPrice(row.model), ...attrs },
      text,
      h('span', { 'aria-hidden': 'true' }, ' · 设置单价'),
    );
  }
  return badge(text, TONES[row.bill_price_source] || 'neutral', attrs);
}

// The log estimate, smaller, with what it leaves out in words.
export function logLine(value, attrs = {}) {
  return h(
    'div',
    { class: 'log-line', title: LOG_NOTE, dataset: { role: 'log-line' } },
    '日志估算 ',
    moneyText(value, { dataset: { role: 'log-estimate', value: String(value ?? '') }, ...attrs }),
    h('span', { class: 'log-note' }, `（${LOG_NOTE.replace(/^日志估算/, '')}）`),
  );
}

// "其中 ¥x 为参考价估算", or nothing when no part is guessed.
export function referenceLine(value) {
  if (!fmt.isNumber(value) || value <= 0) return null;
  return h('div', { class: 'reference-line', dataset: { role: 'bill-reference' } }, '其中 ', moneyText(value, { dataset: { value: String(value) } }), ' 为参考价估算');
}

function numberOrNull(text) {
  const t = String(text ?? '').trim();
  return t === '' ? null : Number(t);
}

function suggestionLine(row) {
  const s = row && row.suggestion;
  if (!s) return h('p', { class: 'muted small', dataset: { role: 'suggestion' } }, '公开价目中没有这个模型，请按厂商的价目填写。');
  return h(
    'div',
    { class: 'suggestion', dataset: { role: 'suggestion' } },
    h('p', {}, `建议：${s.display_name}（${s.source_label}，核对于 ${s.checked}）`),
    row.suggestion_exact ? null : h('p', { class: 'warn-text small', dataset: { role: 'suggestion-similar' } }, `这是名称相近的模型「${(s.names || [])[0] || s.display_name}」的价格，请确认与 ${row.model} 相同后再保存。`),
  );
}

// The price form as a modal dialog (Esc closes it). `model` opens it on one
// model; without it, on the unpriced models with a choice between them.
// `rows` are /api/pricing/models rows when the page has them; resolves once
// the dialog closes, with the saved answer or null.
export async function openPriceForm({ model, rows, onSaved } = {}) {
  let all = rows;
  if (!all) {
    try {
      all = (await api.get('/api/pricing/models')).models;
    } catch (error) {
      toast(`无法打开单价表单：${error.message}`, 'error');
      return null;
    }
  }
  const choices = model
    ? [all.find((m) => m.model === model) || { model, display_name: model }]
    : all.filter((m) => isUnpriced(m) && priceable(m));
  if (!choices.length) {
    toast('没有需要设置单价的模型。', 'ok');
    return null;
  }
  const num = (name) => h('input', { type: 'number', step: 'any', min: '0', class: 'input', dataset: { field: name } });
  const inputs = { input_per_m: num('input_per_m'), cache_read_per_m: num('cache_read_per_m'), cache_write_per_m: num('cache_write_per_m'), output_per_m: num('output_per_m') };
  const currency = h('select', { class: 'input', dataset: { field: 'currency' } }, h('option', { value: 'CNY' }, 'CNY ¥'), h('option', { value: 'USD' }, 'USD $'));
  const note = h('input', { type: 'text', class: 'input', dataset: { field: 'source_note' }, placeholder: '例如：厂商价目页 2027-01' });
  const picker = h('select', { class: 'input', dataset: { field: 'model' } }, choices.map((m) => h('option', { value: m.model }, m.model)));
  const suggestionBox = h('div', {});
  const figure = h('p', { class: 'muted small', dataset: { role: 'current' } });
  const msg = h('div', { class: 'form-message', 'aria-live': 'polite' });
  const field = (label, input, hint) => {
    input.id = nextId('price');
    return h('div', { class: 'field' }, h('label', { for: input.id }, label), input, hint ? h('div', { class: 'hint' }, hint) : null);
  };
  const save = h('button', { type: 'submit', class: 'btn btn-primary', dataset: { action: 'save-price' } }, '保存');
  const cancel = h('button', { type: 'button', class: 'btn', dataset: { action: 'cancel' } }, '取消');
  const titleId = nextId('price-title');
  const form = h(
    'form',
    { novalidate: true, class: 'stack' },
    h('h2', { id: titleId }, '设置模型单价'),
    choices.length > 1 ? field('模型', picker) : h('p', { class: 'mono strong', dataset: { role: 'model' } }, choices[0].model),
    figure,
    suggestionBox,
    h(
      'div',
      { class: 'price-grid' },
      field('币种', currency),
      field('输入（每百万 Token）', inputs.input_per_m),
      field('缓存读（每百万 Token）', inputs.cache_read_per_m, '留空按输入单价计'),
      field('缓存写（每百万 Token）', inputs.cache_write_per_m, '留空按输入单价计'),
      field('输出（每百万 Token）', inputs.output_per_m),
    ),
    field('来源说明', note),
    msg,
    h('div', { class: 'dialog-actions' }, cancel, save),
  );
  const dialog = h('dialog', { class: 'dialog dialog-price', 'aria-labelledby': titleId, dataset: { role: 'price-dialog' } }, form);

  const prefill = (row) => {
    const s = row.suggestion;
    const own = row.user_price;
    const p = (s && s.prices) || {};
    // The user's own price when there is one, else the suggestion.
    currency.value = own ? own.currency : s && s.currency === 'CNY' ? 'CNY' : 'USD';
    inputs.input_per_m.value = own ? own.input_per_m : p.input ?? '';
    inputs.cache_read_per_m.value = own ? own.cache_read_per_m ?? '' : p.cache_read ?? '';
    inputs.cache_write_per_m.value = own ? own.cache_write_per_m ?? '' : p.cache_write_5m ?? '';
    inputs.output_per_m.value = own ? own.output_per_m : p.output ?? '';
    note.value = own ? own.source_note : s ? `${s.source_label}（${s.display_name}）` : '';
    suggestionBox.replaceChildren(suggestionLine(row));
    figure.textContent = fmt.isNumber(row.bill_cost_cny) ? `当前账单估算 ${fmt.money(row.bill_cost_cny)} · 价格来源：${priceSourceText(row)}` : '';
    msg.textContent = '';
    msg.className = 'form-message';
  };
  picker.addEventListener('change', () => prefill(choices.find((m) => m.model === picker.value)));
  prefill(choices[0]);

  let saved = null;
  cancel.addEventListener('click', () => dialog.close());
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, async () => {
      const name = choices.length > 1 ? picker.value : choices[0].model;
      const body = { model: name, currency: currency.value, source_note: note.value.trim() };
      for (const [key, input] of Object.entries(inputs)) body[key] = numberOrNull(input.value);
      if (Object.values(inputs).some((input) => input.validity.badInput)) {
        setMessage(msg, '单价必须是数字。', 'error');
        return;
      }
      try {
        saved = await api.put('/api/pricing/user-prices', body);
      } catch (error) {
        setMessage(msg, `保存失败：${error.message}`, 'error');
        return;
      }
      dialog.close();
      toast(`已保存 ${name} 的单价。`);
      if (onSaved) await onSaved(saved);
    });
  });
  document.body.append(dialog);
  return new Promise((resolve) => {
    dialog.addEventListener(
      'close',
      () => {
        dialog.remove();
        resolve(saved);
      },
      { once: true },
    );
    dialog.showModal();
    (choices.length > 1 ? picker : inputs.input_per_m).focus();
  });
}

// Draws the current page again, as a fresh visit would.
export function redrawPage() {
  window.dispatchEvent(new HashChangeEvent('hashchange'));
}

// A loader of each stored spelling's normalised name (the price
// catalogue's), read once per page visit; after a failure the next call
// asks again, and meanwhile every spelling stands for itself.
export function spellingsLoader() {
  let normalised = null;
  return () => {
    normalised ??= api
      .get('/api/pricing/models')
      .then((r) => new Map(r.models.map((m) => [m.model, m.normalised])))
      .catch(() => {
        normalised = null;
        return new Map();
      });
    return normalised;
  };
}
