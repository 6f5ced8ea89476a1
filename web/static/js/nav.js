// The sidebar's list of AI tool platforms (connected ones first), from the
// service's navigation endpoint; each links to the 数据源 page.

import { api } from './api.js';
import { h } from './ui.js';

export async function refreshNav() {
  const box = document.getElementById('tool-nav');
  if (!box) return;
  try {
    const nav = await api.get('/api/ingest/nav-platforms');
    box.replaceChildren(
      ...nav.platforms.map((p) =>
        h(
          'li',
          {},
          h(
            'a',
            { href: '#/sources', dataset: { tool: p.key, status: p.status }, title: p.reason || p.label },
            h('span', { class: 'tool-icon', 'aria-hidden': 'true' }, p.icon),
            h('span', { class: 'tool-label' }, p.label),
            h('span', { class: `tool-status tool-status-${p.status}` }, p.status_label),
          ),
        ),
      ),
    );
    box.hidden = nav.platforms.length === 0;
  } catch (error) {
    box.hidden = true;
    console.warn(error);
  }
}
