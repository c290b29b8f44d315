// Does the page itself keep anything per song? Debian's Chromium plays the built page against
// the local station with a new song on every now-playing answer and the page's 15 s poll cut
// to --poll-ms; after every --every songs it collects garbage and prints the JS heap in use
// and the document's node and listener counts. A page that leaks per song (listeners, cover
// images, closures) grows here with the song count; one that does not stays flat, and what a
// long soak still shows belongs to the web engine.
//
//   node bench/page-heap.mjs [--songs 1200] [--every 200] [--poll-ms 250]
import { buildPage, launch, openPage, Station } from '../tests/browser/harness.mjs';
import { option } from './procs.mjs';

const SONGS = Number(option('--songs', '1200'));
const EVERY = Number(option('--every', '200'));
const POLL_MS = Number(option('--poll-ms', '250'));
// What a page holding nothing per song does: the heap and the counts settle after warm-up.
const BASELINE = { heapGrowthKbPer1000Songs: 0, nodes: 'flat', listeners: 'flat' };

async function main() {
  const station = await Station.start({ songSeconds: POLL_MS / 1000 });
  const browser = await launch();
  try {
    // The bridge only counts here: a recording one would itself grow with every song.
    const html = buildPage(station.url).replace('<head>', '<head><script>(function(){var si=window.setInterval;' +
      `window.setInterval=function(f,ms){return si.call(window,f,ms===15000?${POLL_MS}:ms);};` +
      'window.__songs=0;window.svMeta=function(){window.__songs++;return Promise.resolve();};' +
      'window.svState=function(){return Promise.resolve();};})();</script>');
    const p = await openPage(browser, html, { station, bridge: false });
    await p.waitStatus('In diretta', 30000);
    const cdp = await p.context.newCDPSession(p.page);
    const songsShown = () => p.page.evaluate(() => window.__songs);
    const measure = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const heap = await cdp.send('Runtime.getHeapUsage');
      const dom = await cdp.send('Memory.getDOMCounters');
      return { heapKb: heap.usedSize / 1024, nodes: dom.nodes, listeners: dom.jsEventListeners, documents: dom.documents };
    };
    const rows = [];
    console.log(`page-heap: a new song every ${POLL_MS} ms, garbage collected before each sample`);
    console.log('page-heap:  songs   heap KB   nodes  listeners  documents');
    for (let target = 0; target <= SONGS; target += EVERY) {
      while ((await songsShown()) < target) await new Promise((r) => setTimeout(r, 200));
      const row = { songs: await songsShown(), ...(await measure()) };
      rows.push(row);
      console.log(`page-heap: ${String(row.songs).padStart(6)} ${row.heapKb.toFixed(0).padStart(9)} ${String(row.nodes).padStart(7)}` +
        ` ${String(row.listeners).padStart(10)} ${String(row.documents).padStart(10)}`);
    }
    // From the second sample on, past the warm-up of the first songs.
    const from = rows[1] ?? rows[0], to = rows.at(-1);
    const per1000 = to.songs > from.songs ? ((to.heapKb - from.heapKb) / (to.songs - from.songs)) * 1000 : NaN;
    console.log('');
    console.log(`page-heap: ${to.songs} songs; heap ${from.heapKb.toFixed(0)} -> ${to.heapKb.toFixed(0)} KB after warm-up` +
      ` (${per1000.toFixed(1)} KB per 1000 songs); nodes ${from.nodes} -> ${to.nodes}; listeners ${from.listeners} -> ${to.listeners}`);
    console.log(`page-heap: baseline  ${BASELINE.heapGrowthKbPer1000Songs} KB per 1000 songs, nodes ${BASELINE.nodes}, listeners ${BASELINE.listeners}`);
    if (p.errors.length) console.log(`page-heap: page errors: ${p.errors.slice(0, 5).join(' | ')}`);
  } finally {
    await browser.close();
    await station.close();
  }
}

main().catch((e) => {
  console.error(`page-heap: ${e.message}`);
  process.exitCode = 1;
});
