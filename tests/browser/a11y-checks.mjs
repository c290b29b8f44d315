// What the accessibility tests share, in Chromium and in WebKitGTK: axe-core as they run it in
// the page, and a song whose texts the card must cut short.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

export const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export const RULE_SETS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];
export const LONG_SONG = { title: 'Titolo lunghissimo '.repeat(30).trim(), artist: 'Artista con un nome molto lungo '.repeat(12).trim(), art: '' };

// Runs in the page, once AXE_SOURCE has: every violation, and any text whose contrast axe
// could not measure (which would hide a failure), one line each.
export async function pageAxe(tags) {
  if (!window.__axeReady) {
    // The card's only pseudo element is the 6 px band along its top edge, behind no text;
    // without this axe leaves every text on the card unmeasured. (configure replaces a
    // check's options whole, so the defaults go along.)
    const { options } = window.axe._audit.checks['color-contrast'];
    window.axe.configure({ checks: [{ id: 'color-contrast', options: { ...options, ignorePseudo: true } }] });
    window.__axeReady = true;
  }
  const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations', 'incomplete'] });
  const unmeasured = result.incomplete.filter((v) => v.id === 'color-contrast').map((v) => ({ ...v, id: 'color-contrast (unmeasured)' }));
  return [...result.violations, ...unmeasured].map((v) => `${v.id}: ${v.nodes.map((n) =>
    `${n.target.join(' ')} (${(n.failureSummary || n.any.map((a) => a.message).join(' ')).replace(/\s+/g, ' ')})`).join('; ')}`);
}
