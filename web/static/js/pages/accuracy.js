// 准确度: how far the figures can be trusted. The five audit layers drawn as
// a pyramid (vendor API evidence at the base, financial reconciliation at
// the top) with score, confidence colour and the figure behind each score;
// the checks between neighbouring layers; the recommendations in order; an
// audit on demand ("重新审计"); the detail of one layer (warnings and the
// figures that produced them); and the stored audits as a chart over the
// chosen days. Every load of the pyramid is itself an audit the service
// stores, so the history grows with each visit.

import { api } from '../api.js';
import * as fmt from '../format.js';
import { themeColour } from '../charts.js';
import { h, badge, fill, pageHeader, section, emptyState, kpi, dataTable, setMessage, busy, errorMessage, errorState, loadingState } from '../ui.js';

const LAYER_ORDER = ['L4', 'L3', 'L2', 'L1', 'L0'];
const CONFIDENCE = { high: ['高', 'ok'], medium: ['中', 'warn'], low: ['低', 'bad'], none: ['未评分', 'neutral'] };
const CROSS_STATUS = { good: ['一致', 'ok'], warning: ['偏差', 'warn'], no_baseline: ['无基准', 'neutral'] };
const RECONCILIATION = {
  no_baseline: '无对账基准',
  api_only: '仅 API 连接',
  pending_api: '待同步账单',
  over_budget: '账单超出余额',
  warning: '余额将尽',
  ok: '对账正常',
};
const HISTORY_DAYS = [1, 7, 30, 90];
const LAYER_COLORS = { L0: '#0e7490', L1: '#3563e9', L2: '#19b394', L3: '#f59e0b', L4: '#8b5cf6', overall: null };

// Readable names of the metrics; keys not listed show as they are.
const METRIC_NAMES = {
  active_connections: '活跃连接',
  tested_connections: '已测试连接',
  synced_connections: '已同步连接',
  api_records: 'API 记录',
  api_total_tokens: 'API Token',
  api_total_cost_cny: 'API 费用',
  api_models: 'API 模型',
  local_tokens_for_api_models: '本地同模型 Token',
  total_events: '事件总数',
  with_model: '含模型事件',
  with_tokens: '含 Token 事件',
  coverage_pct: 'Token 覆盖率',
  model_coverage_pct: '模型识别率',
  data_origin: '数据来源',
  sources: '按来源',
  event_types: '事件类型',
  date_range_start: '最早时间',
  date_range_end: '最晚时间',
  no_token_breakdown: '无 Token 事件类型',
  valid_events: '有效事件',
  total_input_tokens: '输入 Token',
  total_output_tokens: '输出 Token',
  total_tokens: 'Token 总计',
  avg_tokens_per_message: '平均每条 Token',
  by_source: '按来源',
  total_sessions: '会话数',
  avg_session_tokens: '平均会话 Token',
  max_session_tokens: '最大会话 Token',
  anomaly_sessions: '高 Token 会话',
  daily_gaps: '数据断档',
  total_tokens_priced: '计价 Token',
  matched_tokens: '精确匹配 Token',
  unmatched_tokens: '未注册 Token',
  estimated_tokens: '待配置 Token',
  model_match_rate_pct: '模型匹配率',
  effective_match_rate_pct: '有效匹配率',
  total_cost_cny: '估算成本',
  matched_models: '已匹配模型',
  unmatched_models: '未注册模型',
  estimated_models: '待配置模型',
  domestic_tokens: '国内 Token',
  intl_tokens: '国际 Token',
  domestic_cost_cny: '国内成本',
  intl_cost_cny: '国际成本',
  domestic_intl_token_ratio: '国内:国际 Token',
  log_estimate_cny: '日志估算',
  computed_cost_cny: '计算成本',
  api_billing_cny: 'API 账单',
  log_vs_api_deviation_pct: '日志 vs API 偏差',
  total_account_balance_cny: '充值余额',
  balance_remaining_cny: '真实剩余',
  remaining_cny: '剩余',
  pct_consumed: '已消耗',
  reconciliation_status: '对账状态',
  account_balances: '账户余额',
  api_accounts: 'API 账户',
  monthly_costs: '按月估算',
  usd_to_cny: '美元汇率',
};

// Column names of the lists inside metrics.
const FIELD_NAMES = {
  model_id: '模型',
  model: '模型',
  records: '记录',
  tokens: 'Token',
  cost: '费用',
  event_type: '事件类型',
  c: '条数',
  source: '来源',
  total_input: '输入',
  total_output: '输出',
  events: '事件',
  sessions: '会话',
  session_id: '会话',
  max_msg_tokens: '单条最大 Token',
  msg_count: '条数',
  resolved_to: '对应',
  vendor: '厂商',
  region: '地区',
  cost_cny: '成本',
  cost_cny_estimated: '参考价成本',
  month: '月份',
  estimated_cost_cny: '估算成本',
  key: '键',
  balance_cny: '余额',
  label: '备注',
  updated_at: '更新时间',
};

function confidenceBadge(confidence) {
  const [text, tone] = CONFIDENCE[confidence] || [confidence, 'neutral'];
  return badge(`置信度 ${text}`, tone, { dataset: { role: 'confidence', value: confidence } });
}

function isMoneyKey(key) {
  return /_cny$|^cost/.test(key) || key === 'cost';
}

function isPctKey(key) {
  return /_pct$/.test(key) || key === 'pct_consumed';
}

// A metric value as text: money as ¥, percentages with %, counts grouped.
function valueText(key, value) {
  if (value === null || value === undefined) return '—';
  if (typeof value === 'number') {
    if (key === 'usd_to_cny') return fmt.shortest(value);
    if (isMoneyKey(key)) return fmt.money(value);
    if (isPctKey(key)) return fmt.percent(value);
    return fmt.count(value);
  }
  if (key === 'reconciliation_status') return RECONCILIATION[value] || value;
  if (key === 'source') return fmt.toolName(value);
  return String(value);
}

// The layer's text with the reconciliation states in words.
function reconciliationWords(text) {
  return String(text ?? '').replace(/\b[a-z]+(?:_[a-z]+)+\b/g, (word) => RECONCILIATION[word] || word);
}

// The figure each layer's score comes from.
function scoreBasis(layer) {
  const m = layer.metrics || layer.metrics_summary || {};
  switch (layer.layer) {
    case 'L0':
      return `已同步 ${m.synced_connections}/${m.active_connections} 个连接`;
    case 'L1':
      return `Token 覆盖率 ${valueText('coverage_pct', m.coverage_pct)}`;
    case 'L2':
      return `断档 ${(m.daily_gaps || []).length} 处 · 高 Token 会话 ${(m.anomaly_sessions || []).length} 个`;
    case 'L3':
      return `模型匹配率 ${valueText('model_match_rate_pct', m.model_match_rate_pct)}`;
    case 'L4':
      return `对账状态：${RECONCILIATION[m.reconciliation_status] || m.reconciliation_status}`;
    default:
      return '';
  }
}

// Which check sits below each layer (between it and the next lower one).
const CHECK_BELOW = { L4: 'L3_to_L4', L3: 'L2_to_L3', L2: 'L1_to_L2', L1: 'L0_to_L1' };

function crossFigure(entry) {
  if (fmt.isNumber(entry.rate_pct)) return `匹配 ${fmt.percent(entry.rate_pct)}`;
  if (fmt.isNumber(entry.deviation_pct)) return `偏差 ${fmt.percent(entry.deviation_pct)}`;
  return '—';
}

function crossLink(key, entry) {
  const [text, tone] = CROSS_STATUS[entry.status] || [entry.status, 'neutral'];
  return h(
    'li',
    { class: 'pyramid-link', dataset: { role: 'cross-link', key, status: entry.status } },
    h('span', { class: 'pyramid-link-label' }, entry.label),
    h('span', { class: 'num' }, crossFigure(entry)),
    badge(text, tone),
  );
}

function drawPyramid(result, onOpen, openLayer) {
  const byCode = Object.fromEntries(result.layers.map((l) => [l.layer, l]));
  const present = LAYER_ORDER.filter((code) => byCode[code]);
  const items = [];
  if (result.cross_layer.L4_balance) items.push(crossLink('L4_balance', result.cross_layer.L4_balance));
  present.forEach((code, i) => {
    const l = byCode[code];
    const [, tone] = CONFIDENCE[l.confidence] || ['', 'neutral'];
    const width = 46 + (i * 54) / Math.max(present.length - 1, 1);
    const button = h(
      'button',
      {
        type: 'button',
        class: `pyramid-layer tone-${tone}`,
        style: `width:${width}%`,
        'aria-expanded': openLayer === code ? 'true' : 'false',
        'aria-controls': 'layer-detail',
        dataset: { layer: code, role: 'layer' },
        onclick: () => onOpen(code),
      },
      h('span', { class: 'pyramid-code' }, code),
      h('span', { class: 'pyramid-label' }, l.label),
      h('span', { class: 'pyramid-score num', dataset: { role: 'score', value: String(l.accuracy_pct) } }, fmt.shortest(l.accuracy_pct)),
      h('span', { class: 'pyramid-basis', dataset: { role: 'basis' } }, scoreBasis(l)),
      confidenceBadge(l.confidence),
    );
    items.push(h('li', { class: 'pyramid-row' }, button));
    const below = CHECK_BELOW[code];
    if (below && result.cross_layer[below]) items.push(crossLink(below, result.cross_layer[below]));
  });
  return h('ol', { class: 'pyramid', 'aria-label': '准确度金字塔，自上而下' }, items);
}

function drawCross(cross) {
  const keys = Object.keys(cross);
  if (!keys.length) return emptyState('暂无层间核对。');
  return dataTable(
    'cross',
    '层间核对',
    [['核对'], ['比率 / 偏差', true], ['说明'], ['状态']],
    keys.map((key) => {
      const e = cross[key];
      const [text, tone] = CROSS_STATUS[e.status] || [e.status, 'neutral'];
      return h(
        'tr',
        { dataset: { key, status: e.status } },
        h('th', { scope: 'row' }, e.label),
        h('td', { class: 'r' }, crossFigure(e)),
        h('td', { dataset: { role: 'detail' } }, e.detail),
        h('td', {}, badge(text, tone)),
      );
    }),
  );
}

function drawRecommendations(list) {
  return h('ol', { class: 'recommendations', dataset: { role: 'recommendations' } }, list.map((text) => h('li', {}, text)));
}

// A list of records (models, sources, months) as a small table.
function listTable(key, rows) {
  if (!rows.length) return h('span', { class: 'muted' }, '无');
  const fields = Object.keys(rows[0]);
  return dataTable(
    `metric-${key}`,
    METRIC_NAMES[key] || key,
    fields.map((f) => [FIELD_NAMES[f] || f, rows.some((r) => typeof r[f] === 'number')]),
    rows.map((r) => h('tr', {}, fields.map((f) => h('td', { class: typeof r[f] === 'number' ? 'r' : null }, r[f] === null ? '—' : valueText(f, r[f]))))),
  );
}

function metricValue(key, value) {
  if (Array.isArray(value)) {
    if (value.every((v) => typeof v === 'string')) {
      return value.length ? h('ul', { class: 'plain-list' }, value.map((v) => h('li', {}, v))) : h('span', { class: 'muted' }, '无');
    }
    return listTable(key, value);
  }
  if (value && typeof value === 'object') {
    const entries = Object.entries(value);
    if (!entries.length) return h('span', { class: 'muted' }, '无');
    if (entries.every(([, v]) => v && typeof v === 'object')) return listTable(key, entries.map(([, v]) => v));
    return h('ul', { class: 'plain-list' }, entries.map(([k, v]) => h('li', {}, `${key === 'sources' ? fmt.toolName(k) : k}：${valueText('', v)}`)));
  }
  return valueText(key, value);
}

function drawDetail(layer, { onRefresh }) {
  const refresh =
    layer.layer === 'L0'
      ? null
      : h('button', { type: 'button', class: 'btn btn-small', dataset: { role: 'layer-refresh' } }, '单独重新审计此层');
  const message = h('div', { class: 'form-message', dataset: { role: 'layer-message' } });
  if (refresh) refresh.addEventListener('click', () => busy(refresh, () => onRefresh(layer.layer, message)));
  const metrics = layer.metrics || {};
  return h(
    'article',
    { class: 'layer-detail', dataset: { role: 'layer-detail', layer: layer.layer } },
    h('div', { class: 'layer-detail-head' }, h('h3', { class: 'sub-title' }, `${layer.layer} ${layer.label}`), confidenceBadge(layer.confidence), refresh),
    message,
    h('div', { class: 'kpis' }, kpi('accuracy', '准确度', h('span', { class: 'num', dataset: { role: 'detail-score' } }, fmt.shortest(layer.accuracy_pct)), `评分依据：${scoreBasis(layer)}`)),
    h('p', { dataset: { role: 'detail-text' } }, reconciliationWords(layer.detail)),
    h('h4', { class: 'sub-title' }, '警告'),
    layer.warnings.length
      ? h('ul', { class: 'warnings', dataset: { role: 'warnings' } }, layer.warnings.map((w) => h('li', { class: 'warn-text' }, w)))
      : h('p', { class: 'muted', dataset: { role: 'warnings' } }, '本层没有警告。'),
    h('h4', { class: 'sub-title' }, '指标'),
    h(
      'dl',
      { class: 'metrics', dataset: { role: 'metrics' } },
      Object.entries(metrics).map(([key, value]) => [
        h('dt', { dataset: { metric: key } }, METRIC_NAMES[key] || h('span', { class: 'mono' }, key)),
        h('dd', { dataset: { metric: key } }, metricValue(key, value)),
      ]),
    ),
  );
}

// Per run the accuracy of each layer (from the detail stored with every
// metric row) and their mean.
function historyRuns(history) {
  return history
    .map((run) => {
      const scores = {};
      for (const [code, metrics] of Object.entries(run.layers)) {
        if (code === 'cross') continue;
        const first = Object.values(metrics)[0];
        if (first && first.detail && fmt.isNumber(first.detail.accuracy_pct)) scores[code] = first.detail.accuracy_pct;
      }
      const values = Object.values(scores);
      const overall = values.length ? Math.round((values.reduce((a, b) => a + b, 0) / values.length) * 10) / 10 : null;
      return { date: run.date, scores, overall };
    })
    .reverse();
}

// A run's time in the store's zone to the second ("12-15 17:52:03"):
// audits often follow each other within a minute.
function runLabel(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  const p = (n) => String(n).padStart(2, '0');
  const f = fmt.zonedFields(d);
  return `${p(f.mo)}-${p(f.d)} ${p(f.h)}:${p(f.mi)}:${p(f.s)}`;
}

function historyChart(runs) {
  const box = h('div', { class: 'chart-box' });
  if (typeof window.Chart !== 'function') {
    box.append(h('p', { class: 'state state-error', role: 'alert' }, '图表库未加载：请重新执行 make build 以复制图表资源。'));
    return { node: box, destroy() {} };
  }
  const canvas = h('canvas', { role: 'img', 'aria-label': `审计历史，共 ${runs.length} 次审计，${fmt.dateTime(runs[0].date)} 至 ${fmt.dateTime(runs[runs.length - 1].date)}` });
  box.append(canvas);
  const codes = ['L0', 'L1', 'L2', 'L3', 'L4'].filter((c) => runs.some((r) => fmt.isNumber(r.scores[c])));
  const datasets = codes.map((code) => ({
    label: code,
    data: runs.map((r) => r.scores[code] ?? null),
    borderColor: LAYER_COLORS[code],
    backgroundColor: LAYER_COLORS[code],
    pointRadius: runs.length > 60 ? 0 : 2,
    spanGaps: true,
  }));
  datasets.push({ label: '总体', data: runs.map((r) => r.overall), borderColor: themeColour('--text'), backgroundColor: themeColour('--text'), borderWidth: 3, pointRadius: runs.length > 60 ? 0 : 3 });
  window.Chart.defaults.color = themeColour('--muted');
  canvas.dataset.textColour = window.Chart.defaults.color;
  const chart = new window.Chart(canvas, {
    type: 'line',
    data: { labels: runs.map((r) => runLabel(r.date)), datasets },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      interaction: { mode: 'index', intersect: false },
      plugins: { legend: { position: 'top', align: 'end', labels: { boxWidth: 12, boxHeight: 12 } } },
      scales: {
        x: { grid: { display: false }, ticks: { maxRotation: 0, autoSkipPadding: 16 } },
        y: { suggestedMin: 50, suggestedMax: 100, grid: { color: themeColour('--chart-grid') } },
      },
    },
  });
  return { node: box, destroy: () => chart.destroy() };
}

function historyTable(runs) {
  const codes = ['L0', 'L1', 'L2', 'L3', 'L4'].filter((c) => runs.some((r) => fmt.isNumber(r.scores[c])));
  const newest = [...runs].reverse().slice(0, 20);
  return h(
    'details',
    { class: 'idle' },
    h('summary', {}, `审计记录（最近 ${newest.length} 次）`),
    dataTable(
      'history',
      '审计记录',
      [['时间'], ...codes.map((c) => [c, true]), ['总体', true]],
      newest.map((r) =>
        h(
          'tr',
          { dataset: { date: r.date } },
          h('th', { scope: 'row' }, fmt.dateTime(r.date)),
          codes.map((c) => h('td', { class: 'r' }, fmt.isNumber(r.scores[c]) ? fmt.shortest(r.scores[c]) : '—')),
          h('td', { class: 'r strong' }, fmt.isNumber(r.overall) ? fmt.shortest(r.overall) : '—'),
        ),
      ),
    ),
  );
}

export async function render(root, { service }) {
  let chart = null;
  let openLayer = null;
  let current = null;
  let historyDays = 7;

  const summaryBox = h('div', { dataset: { role: 'summary' } });
  const pyramidBox = h('div', { class: 'pyramid-box', dataset: { role: 'pyramid' } });
  const crossBox = h('div', { dataset: { role: 'cross-box' } });
  const recBox = h('div', { dataset: { role: 'recommendation-box' } });
  const detailBox = h('div', { id: 'layer-detail', dataset: { role: 'detail-box' }, tabindex: '-1' });
  const historyBox = h('div', { dataset: { role: 'history-box' } });
  const runMessage = h('div', { class: 'form-message', dataset: { role: 'run-message' } });
  const runButton = h(
    'button',
    { type: 'button', class: 'btn btn-primary', dataset: { role: 'run' }, disabled: service.readOnly ? true : null, title: service.readOnly ? '只读实例不能触发审计' : null },
    '重新审计',
  );
  const daysSelect = h(
    'select',
    { class: 'input input-small', 'aria-label': '历史天数', dataset: { role: 'history-days' } },
    HISTORY_DAYS.map((d) => h('option', { value: String(d), selected: d === historyDays ? true : null }, `最近 ${d} 天`)),
  );

  // One layer audited again on its own (the service stores nothing).
  async function refreshLayer(code, message) {
    try {
      const fresh = await api.get(`/api/accuracy/layer/${code}`);
      if (fresh.error) throw new Error(fresh.error);
      showDetail(fresh);
      setMessage(detailBox.querySelector('[data-role=layer-message]'), `已单独重新审计 ${code}（不记入历史）`, 'ok');
    } catch (error) {
      setMessage(message, `审计失败：${errorMessage(error)}`, 'error');
    }
  }

  function showDetail(layer) {
    detailBox.replaceChildren(drawDetail(layer, { onRefresh: refreshLayer }));
  }

  function openDetail(code) {
    openLayer = openLayer === code ? null : code;
    drawAll();
    if (openLayer) {
      showDetail(current.layers.find((l) => l.layer === code));
      detailBox.scrollIntoView({ block: 'nearest' });
    } else {
      detailBox.replaceChildren(emptyState('点击金字塔中的一层查看它的警告和指标。'));
    }
  }

  function drawAll() {
    const r = current;
    const [confText, confTone] = CONFIDENCE[r.overall_confidence] || [r.overall_confidence, 'neutral'];
    summaryBox.replaceChildren(
      h(
        'div',
        { class: 'kpis' },
        kpi(
          'overall',
          '总体得分',
          h('span', { class: 'num', dataset: { role: 'overall', value: String(r.overall_score ?? '') } }, fmt.shortest(r.overall_score)),
          h('span', { dataset: { role: 'generated-at', value: r.generated_at } }, fmt.isNumber(r.overall_score) ? `审计于 ${fmt.dateTime(r.generated_at)}` : '还没有用量事件，暂不评分'),
        ),
        kpi('confidence', '总体置信度', badge(confText, confTone, { dataset: { role: 'overall-confidence', value: r.overall_confidence } })),
        kpi('layers', '审计层数', h('span', { class: 'num', dataset: { role: 'layer-count' } }, String(r.layers.length)), r.layers.some((l) => l.layer === 'L0') ? '含 API 直连验证层' : '未配置 API 连接，L0 不参与'),
      ),
    );
    pyramidBox.replaceChildren(drawPyramid(r, openDetail, openLayer));
    crossBox.replaceChildren(drawCross(r.cross_layer));
    recBox.replaceChildren(drawRecommendations(r.recommendations));
  }

  async function loadPyramid() {
    pyramidBox.setAttribute('aria-busy', 'true');
    pyramidBox.replaceChildren(loadingState('正在审计…'));
    try {
      current = await api.get('/api/accuracy/pyramid/full');
      if (openLayer && !current.layers.some((l) => l.layer === openLayer)) openLayer = null;
      drawAll();
      if (openLayer) showDetail(current.layers.find((l) => l.layer === openLayer));
      else detailBox.replaceChildren(emptyState('点击金字塔中的一层查看它的警告和指标。'));
    } catch (error) {
      pyramidBox.replaceChildren(errorState(error, loadPyramid));
    } finally {
      pyramidBox.removeAttribute('aria-busy');
    }
  }

  const loadHistory = () =>
    fill(historyBox, () => api.get(`/api/accuracy/history?days=${historyDays}`), (data) => {
      if (chart) chart.destroy();
      chart = null;
      const runs = historyRuns(data.history);
      const head = h('p', { class: 'panel-lead', dataset: { role: 'history-count', value: String(data.count) } }, `最近 ${historyDays} 天共 ${data.count} 次审计（每次查看本页也会记录一次）。`);
      if (!runs.length) return [head, emptyState('所选时间内没有审计记录。')];
      chart = historyChart(runs);
      return [head, chart.node, historyTable(runs)];
    });

  runButton.addEventListener('click', () =>
    busy(runButton, async () => {
      try {
        const result = await api.post('/api/accuracy/run');
        setMessage(runMessage, `审计完成：总体得分 ${fmt.isNumber(result.overall_score) ? fmt.shortest(result.overall_score) : '暂不评分'}，置信度 ${(CONFIDENCE[result.overall_confidence] || [result.overall_confidence])[0]}，建议 ${result.recommendations.length} 条。`, 'ok');
      } catch (error) {
        setMessage(runMessage, `审计失败：${errorMessage(error)}`, 'error');
        return;
      }
      await loadPyramid();
      await loadHistory();
    }),
  );
  daysSelect.addEventListener('change', () => {
    historyDays = Number(daysSelect.value);
    loadHistory();
  });

  root.append(
    pageHeader('准确度', '五层审计逐层说明数字可信到什么程度：底层是厂商 API 证据，顶层是财务对账；相邻两层互相核对，并给出先修什么的建议。'),
    section('总体', { id: 'accuracy-summary', actions: runButton, note: service.readOnly ? '只读实例不能触发审计' : '每次查看都会重新审计并记录' }, runMessage, summaryBox),
    h('div', { class: 'split-panels' },
      section('准确度金字塔', { id: 'pyramid', note: '点击一层查看详情；层间为相邻两层的核对结果' }, pyramidBox),
      section('层级详情', { id: 'layer-detail-panel' }, detailBox),
    ),
    section('改进建议', { id: 'recommendations', note: '按优先顺序' }, recBox),
    section('层间核对', { id: 'cross-layer' }, crossBox),
    section('审计历史', { id: 'history', actions: daysSelect }, historyBox),
  );
  // The history after the audit, so that it holds the one on screen.
  await loadPyramid();
  await loadHistory();
  return () => {
    if (chart) chart.destroy();
  };
}
