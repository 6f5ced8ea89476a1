// Number texts as people read them. Every figure on the pages goes through
// these, so a cost always reads "¥1,234.50" and a token count "1.2M" with its
// exact value on hover.

const grouped = (value, digits) =>
  value.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });

export function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

// "¥1,234.50"; negative amounts read "−¥20.00"; a missing figure reads "—".
export function money(value) {
  if (!isNumber(value)) return '—';
  const text = '¥' + grouped(Math.abs(value), 2);
  return value < 0 && Math.abs(value) >= 0.005 ? '−' + text : text;
}

// Whole counts with thousands separators: 1,234,567.
export function count(value) {
  if (!isNumber(value)) return '—';
  return grouped(Math.round(value), 0);
}

const UNITS = [
  [1e9, 'B'],
  [1e6, 'M'],
  [1e3, 'K'],
];

// Token counts in short form: 999, 350.0K, 1.2M. A value that would round to
// "1000.0K" moves up to the next unit ("1.0M").
export function tokens(value) {
  if (!isNumber(value)) return '—';
  const sign = value < 0 ? '−' : '';
  const n = Math.abs(value);
  for (let i = UNITS.length - 1; i >= 0; i--) {
    const [size, unit] = UNITS[i];
    const next = UNITS[i - 1];
    if (n < size) continue;
    const scaled = Number((n / size).toFixed(1));
    if (scaled >= 1000 && next) continue;
    return sign + scaled.toFixed(1) + unit;
  }
  return sign + String(Math.round(n));
}

// Percentages arrive rounded to one decimal: 42.5%.
export function percent(value) {
  if (!isNumber(value)) return '—';
  return value.toFixed(1) + '%';
}

// A price per million tokens in its currency: "¥2.0" / "$15.0".
export function price(value, currency) {
  if (!isNumber(value)) return '—';
  const symbol = currency === 'CNY' ? '¥' : '$';
  return symbol + shortest(value);
}

// The shortest decimal text of a number, with ".0" on whole values (7.25, 2.0).
export function shortest(value) {
  if (!isNumber(value)) return '—';
  const text = String(value);
  return /[.eE]/.test(text) ? text : text + '.0';
}

// The zone the store counts its days in (GET /api/settings/time-zone): a
// fixed offset in minutes east of UTC, or null for the machine's own zone,
// which is the browser's.
let storeOffset = null;

// Takes the reply of GET /api/settings/time-zone; its label is "本机时区" or
// "UTC+08:00".
export function setStoreZone(tz) {
  const m = /^UTC([+-])(\d\d):(\d\d)$/.exec(String(tz?.label ?? ''));
  storeOffset = m ? (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3])) : null;
}

// The calendar fields of an instant in the store's zone.
export function zonedFields(d) {
  if (storeOffset === null) return { y: d.getFullYear(), mo: d.getMonth() + 1, d: d.getDate(), h: d.getHours(), mi: d.getMinutes(), s: d.getSeconds() };
  const z = new Date(d.getTime() + storeOffset * 60000);
  return { y: z.getUTCFullYear(), mo: z.getUTCMonth() + 1, d: z.getUTCDate(), h: z.getUTCHours(), mi: z.getUTCMinutes(), s: z.getUTCSeconds() };
}

// Store times ("2026-06-05T08:30:00Z", "2026-06-05 08:30:00", local texts)
// shown as "2026-06-05 08:30" in the store's time zone where the text
// carries one, so that times agree with the days the pages count.
export function dateTime(text) {
  if (text === null || text === undefined || text === '') return '—';
  const s = String(text);
  // Some tools log Unix times: seconds (10 digits) or milliseconds (13).
  if (/^\d{10}(\d{3})?$/.test(s)) return dateTime(new Date(Number(s.length === 10 ? s + '000' : s)).toISOString());
  if (/Z$|[+-]\d\d:?\d\d$/.test(s)) {
    const d = new Date(s);
    if (!Number.isNaN(d.getTime())) {
      const p = (n) => String(n).padStart(2, '0');
      const f = zonedFields(d);
      return `${f.y}-${p(f.mo)}-${p(f.d)} ${p(f.h)}:${p(f.mi)}`;
    }
  }
  return s.replace('T', ' ').slice(0, 16);
}

// The zone times are shown in as an offset, "UTC+08:00".
export function zoneLabel(date = new Date()) {
  const minutes = storeOffset ?? -date.getTimezoneOffset();
  const sign = minutes < 0 ? '−' : '+';
  const abs = Math.abs(minutes);
  return `UTC${sign}${String(Math.floor(abs / 60)).padStart(2, '0')}:${String(abs % 60).padStart(2, '0')}`;
}

// Whole days since a day: "今天" for none (or a time later today), else "3 天前".
export function daysAgo(days) {
  if (!isNumber(days)) return '—';
  return days <= 0 ? '今天' : `${count(days)} 天前`;
}

const TOOL_NAMES = {
  claude: 'Claude Code',
  cursor: 'Cursor',
  continue: 'Continue',
  codeium: 'Codeium',
  echobird: 'EchoBird',
  graphify: 'graphify',
  manual: '手动导入',
  copilot: 'GitHub Copilot',
  windsurf: 'Windsurf',
  cline: 'Cline',
  codex: 'Codex CLI',
  traecode: 'TraeCode CLI',
  codefuse: 'CodeFuse',
  iflow: 'iFlow CLI',
  codebuddy: 'CodeBuddy CLI',
  qoder: 'Qoder',
  opencode: 'OpenCode',
  kilo: 'Kilo',
  mimocode: 'MiMo Code',
  'roo-code': 'Roo Code',
  'zoo-code': 'Zoo Code',
  'kilo-code': 'Kilo Code',
  'gemini-cli': 'Gemini CLI',
  'qwen-code': 'Qwen Code',
  kimi: 'Kimi CLI',
  'kimi-code': 'Kimi Code',
};

export function toolName(source) {
  if (source === null || source === undefined || source === '') return '未知来源';
  return TOOL_NAMES[String(source).toLowerCase()] || String(source);
}

const REGIONS = { domestic: '国内', international: '国际' };

export function regionName(region) {
  return REGIONS[region] || '未知';
}

const PRICE_SOURCES = {
  official: '官方价',
  user_override: '用户覆盖',
  api_verified: 'API 验证',
  needs_user_config: '待配置',
  unregistered: '参考价',
};

export function priceSourceName(source) {
  return PRICE_SOURCES[source] || source || '—';
}
