// The one way the pages talk to the service. Every failure becomes an
// ApiError whose message is the answer's `detail` put into words, so pages
// can show it as it is.

const FIELD_NAMES = {
  rate: '汇率',
  output_per_m: '输出单价',
  input_per_m: '输入单价',
  input_cache_hit_per_m: '命中单价',
  input_cache_miss_per_m: '未命中单价',
  cache_read_per_m: '缓存读单价',
  cache_write_per_m: '缓存写单价',
  model: '模型',
  currency: '币种',
  source_note: '来源说明',
  balance_cny: '余额',
  label: '备注',
  vendor_budgets: '厂商预算',
  platform_budgets: '平台预算',
  high_freq_ratio: '高频重复系数',
  cache_miss_ratio: '缓存未命中系数',
  large_output_ratio: '超大输出系数',
  retention_days: '保留天数',
  file: '文件',
};

const STATUS_WORDS = {
  400: '请求无效',
  401: '需要登录',
  403: '操作被拒绝',
  404: '接口不存在',
  405: '不支持的请求方法',
  413: '文件过大',
  409: '操作冲突',
  422: '请求参数有误',
  500: '服务内部错误',
  503: '服务暂不可用',
  507: '磁盘空间不足',
};

const MESSAGE_WORDS = [
  [/^ensure this value is greater than or equal to (.+)$/, (m) => `必须大于或等于 ${m[1]}`],
  [/^ensure this value is greater than (.+)$/, (m) => `必须大于 ${m[1]}`],
  [/^ensure this value is less than or equal to (.+)$/, (m) => `必须小于或等于 ${m[1]}`],
  [/^ensure this value is less than (.+)$/, (m) => `必须小于 ${m[1]}`],
  [/^field required$/, () => '为必填项'],
  [/^value is not a valid float$/, () => '不是有效的数字'],
  [/^value is not a valid integer$/, () => '不是有效的整数'],
  [/^value is not a valid JSON object$/, () => '不是有效的 JSON 对象'],
];

function fieldText(loc) {
  if (!Array.isArray(loc) || loc.length === 0) return '';
  const name = loc[loc.length - 1];
  if (name === 'body' || name === 'query') return '请求内容';
  const label = FIELD_NAMES[name];
  return label || String(name);
}

function messageText(msg) {
  const text = String(msg ?? '');
  for (const [pattern, words] of MESSAGE_WORDS) {
    const m = text.match(pattern);
    if (m) return words(m);
  }
  return text;
}

// The words for an error answer: the status in words, then the detail.
export function describeError(status, detail, fallback) {
  const head = `${STATUS_WORDS[status] || '请求失败'}（HTTP ${status}）`;
  if (Array.isArray(detail) && detail.length) {
    const parts = detail.map((d) => {
      if (d && typeof d === 'object') {
        const field = fieldText(d.loc);
        const msg = messageText(d.msg);
        return field ? `${field}${msg}` : msg;
      }
      return String(d);
    });
    return `${head}：${parts.join('；')}`;
  }
  // A file that cannot be read is the file's fault, not the service's: the
  // answer names the line and the reason, and that is all the user needs.
  if (typeof detail === 'string' && detail.startsWith('文件无法读取')) return detail;
  // Words only in Chinese: an English detail or body (a proxy's page, a
  // generic "Not Found") adds nothing the status does not already say.
  const chinese = (t) => /[\u4e00-\u9fff]/.test(t);
  if (typeof detail === 'string' && chinese(detail)) return `${head}：${detail}`;
  if (detail && typeof detail === 'object' && chinese(JSON.stringify(detail))) return `${head}：${JSON.stringify(detail)}`;
  return fallback && chinese(fallback) ? `${head}：${fallback}` : head;
}

export class ApiError extends Error {
  constructor(status, detail, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail;
  }
}

const UNREACHABLE = '无法连接到衡筹服务，请确认服务仍在运行';

// Whether the service answered the last request: the shell shows one banner
// while it does not, instead of every panel repeating the error.
export const connection = { online: true };

function reachable(online) {
  if (connection.online === online) return;
  connection.online = online;
  window.dispatchEvent(new CustomEvent('abacor:connection', { detail: { online } }));
}

function decode(status, text) {
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (status >= 200 && status < 300) return data;
  const detail = data && typeof data === 'object' ? data.detail : undefined;
  throw new ApiError(status, detail, describeError(status, detail, text.slice(0, 200)));
}

export async function request(method, path, body) {
  const init = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  let text;
  try {
    res = await fetch(path, init);
    text = await res.text();
  } catch {
    reachable(false);
    throw new ApiError(0, null, UNREACHABLE);
  }
  reachable(true);
  return decode(res.status, text);
}

// GET of a reply that is text, not JSON (the agent's Markdown report).
export async function requestText(path) {
  let res;
  let text;
  try {
    res = await fetch(path);
    text = await res.text();
  } catch {
    reachable(false);
    throw new ApiError(0, null, UNREACHABLE);
  }
  reachable(true);
  if (res.status >= 200 && res.status < 300) return text;
  return decode(res.status, text);
}

export const api = {
  get: (path) => request('GET', path),
  post: (path, body) => request('POST', path, body),
  put: (path, body) => request('PUT', path, body),
  patch: (path, body) => request('PATCH', path, body),
  del: (path) => request('DELETE', path),
};

// Uploads one file as the multipart field `file`, reporting the share sent
// (0..1) while the body goes out; resolves with the answer.
export function upload(path, file, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total);
    });
    xhr.upload.addEventListener('load', () => onProgress && onProgress(1));
    xhr.addEventListener('load', () => {
      try {
        resolve(decode(xhr.status, xhr.responseText || ''));
      } catch (e) {
        reject(e);
      }
    });
    xhr.addEventListener('error', () => {
      reachable(false);
      reject(new ApiError(0, null, UNREACHABLE));
    });
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}
