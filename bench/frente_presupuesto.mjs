// Budgets of the front end, measured in Debian's chromium against the real program:
//   bytes of JavaScript and CSS of the frame (all but the till's own modules);
//   first paint and "till ready" with the CPU slowed 4x (median of several loads), beside the
//   first paint of a bare page (the same header, one inline style, no file to fetch) served from
//   this machine, loaded in turn with the program's: what the browser itself needs here;
//   the till's search over 20,000 products, per keystroke (median and worst).
// Run after building: node bench/frente_presupuesto.mjs
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { iniciar } from '../tests/frente/entorno.mjs';

const CARGAS = 9;
const PRODUCTOS = 20000;
const mediana = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const PALABRAS = ['yerba', 'mate', 'azúcar', 'harina', 'leche', 'queso', 'jamón', 'galletitas', 'aceite', 'fideos', 'arroz', 'café',
  'té', 'dulce', 'membrillo', 'ñandú', 'cremoso', 'light', 'integral', 'común', 'premium', 'paquete', 'botella', 'lata', 'caja'];
function producto(i) {
  const w = (k) => PALABRAS[(i * 7 + k * 13 + Math.floor(i / 25)) % PALABRAS.length];
  return { sku: String(7790000000000 + i), nombre: w(0) + ' ' + w(1) + ' ' + w(2) + ' ' + (i % 1000) + ' g', categoria: w(3), cantidad_stock: 100, precio: 100 + (i % 5000), unidad: 'un' };
}

const e = await iniciar();
try {
  const r = {};
  // ---- bytes of the frame (everything but the till's module and what only it imports) ----
  {
    const p = await e.contexto.newPage();
    const CAJA = new Set(['/vender.js', '/buscar.js', '/documentos.js', '/ticket.js']);
    const marco = { js: 0, css: 0, caja_js: 0, archivos: [] };
    p.on('response', async (res) => {
      const u = new URL(res.url());
      if (u.pathname.startsWith('/api/')) return;
      const cuerpo = await res.body().catch(() => Buffer.alloc(0));
      marco.archivos.push(u.pathname + ' ' + cuerpo.length);
      if (CAJA.has(u.pathname)) marco.caja_js += cuerpo.length;
      else if (/\.(m?js)$/.test(u.pathname)) marco.js += cuerpo.length;
      else if (/\.css$/.test(u.pathname)) marco.css += cuerpo.length;
    });
    await p.goto(e.url + '#/vender');
    await p.locator('#buscar-producto').waitFor();
    await p.waitForLoadState('networkidle');
    r.bytes = marco;
    await p.close();
  }
  // ---- first paint and till ready, with the CPU slowed 4x and as it is ----
  const DESNUDA = '<!doctype html><html lang="es-AR"><head><meta charset="utf-8"><title>Tarvana</title>' +
    '<style>body{margin:0;font:16px/1.4 system-ui,sans-serif}header{background:#14263d;color:#fff;min-height:3rem;padding:.4rem 1rem}</style>' +
    '</head><body><header>Tarvana</header><main><p>Cargando…</p></main></body></html>';
  const desnuda = createServer((q, res) => { res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }); res.end(DESNUDA); });
  await new Promise((ok) => desnuda.listen(0, '127.0.0.1', ok));
  const url_desnuda = 'http://127.0.0.1:' + desnuda.address().port + '/';
  for (const [nombre, ritmo] of [['cpu_4x', 4], ['cpu_normal', 1]]) {
    const pinturas = [], listas = [], respuestas = [], base = [];
    for (let i = 0; i < CARGAS; i++) {
      {
        const p = await e.contexto.newPage();
        const cdp = await e.contexto.newCDPSession(p);
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: ritmo });
        await p.goto(url_desnuda);
        await p.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
        base.push(await p.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime));
        await p.close();
      }
      const p = await e.contexto.newPage();
      const cdp = await e.contexto.newCDPSession(p);
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: ritmo });
      await p.goto(e.url + '#/vender');
      await p.waitForFunction(() => document.activeElement && document.activeElement.id === 'buscar-producto');
      const m = await p.evaluate(() => ({
        pintura: (performance.getEntriesByName('first-contentful-paint')[0] || performance.getEntriesByName('first-paint')[0]).startTime,
        respuesta: performance.getEntriesByType('navigation')[0].responseEnd,
        lista: performance.now(),
      }));
      pinturas.push(m.pintura);
      respuestas.push(m.respuesta);
      listas.push(m.lista);
      await p.close();
    }
    r[nombre] = {
      primera_pintura_ms: { mediana: mediana(pinturas), todas: pinturas.map(Math.round) },
      primera_pintura_pagina_desnuda_ms: { mediana: mediana(base), todas: base.map(Math.round) },
      html_recibido_ms: { mediana: mediana(respuestas) },
      caja_lista_ms: { mediana: mediana(listas), todas: listas.map(Math.round) },
    };
  }
  // ---- search over 20,000 products ----
  {
    const p = await e.contexto.newPage();
    await p.goto(e.url + '#/vender');
    await p.locator('#buscar-producto').waitFor();
    const lista = Array.from({ length: PRODUCTOS }, (_, i) => producto(i));
    r.busqueda_funcion_ms = await p.evaluate(async (lista) => {
      const { indexar, buscar } = await import('/buscar.js');
      const indice = indexar(lista, (x) => [x.sku, x.nombre, x.categoria]);
      for (let k = 0; k < 20; k++) buscar(indice, 'calentar ' + k, 50);
      const tiempos = [];
      for (const consulta of ['yerba mate nandu', 'galletitas integral', '779000001', 'dulce de membrillo', 'xq']) {
        for (let k = 1; k <= consulta.length; k++) {
          const t0 = performance.now();
          buscar(indice, consulta.slice(0, k), 50);
          tiempos.push(performance.now() - t0);
        }
      }
      tiempos.sort((a, b) => a - b);
      return { mediana: tiempos[Math.floor(tiempos.length / 2)], p95: tiempos[Math.floor(tiempos.length * 0.95)], peor: tiempos[tiempos.length - 1], teclas: tiempos.length };
    }, lista);
    await p.close();

    // The whole keystroke in the real till (input, search, render), with the catalogue in the
    // program's database, once the catalogue route exists.
    const stock = await e.api('GET', '/api/stock');
    if (stock.estado === 200) {
      await e.detener();
      const sql = ['BEGIN;', ...lista.map((x) => `INSERT INTO productos (sku, nombre, categoria, cantidad_stock, precio, unidad) VALUES ('${x.sku}', '${x.nombre}', '${x.categoria}', ${x.cantidad_stock}, ${x.precio}, 'un');`), 'COMMIT;'].join('\n');
      execFileSync('sqlite3', [join(e.datos, 'inventario.db')], { input: sql });
      await e.arrancar();
      const q = await e.contexto.newPage();
      const catalogo = q.waitForResponse((x) => x.url().endsWith('/api/stock'), { timeout: 120000 });
      await q.goto(e.url + '#/vender');
      await (await catalogo).finished();
      await q.waitForTimeout(1000);
      r.busqueda_caja_ms = await q.evaluate(async () => {
        const campo = document.getElementById('buscar-producto');
        const tiempos = [];
        for (const consulta of ['yerba mate nandu', 'galletitas integral', '779000001']) {
          campo.value = '';
          campo.dispatchEvent(new Event('input', { bubbles: true }));
          await new Promise((ok) => setTimeout(ok, 20));
          for (const ch of consulta) {
            const t0 = performance.now();
            campo.value += ch;
            campo.dispatchEvent(new Event('input', { bubbles: true }));
            await new Promise((ok) => setTimeout(ok, 0));
            tiempos.push(performance.now() - t0);
          }
        }
        tiempos.sort((a, b) => a - b);
        return { mediana: tiempos[Math.floor(tiempos.length / 2)], peor: tiempos[tiempos.length - 1], teclas: tiempos.length };
      });
    } else {
      r.busqueda_caja_ms = 'sin GET /api/stock todavía: solo la función de búsqueda';
    }
  }
  desnuda.close();
  console.log(JSON.stringify(r, null, 2));
} finally {
  await e.cerrar();
}
