// The business's data as a whole and a customer's personal data: the full export with its
// progress and the package it saves (opened and checked), the daily backups listed read-only,
// and a customer's report, erasure plan and erasure behind the typed word, with the request log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { iniciar, requiere, violaciones, captura, erroresDeScript, scrollLateral } from './entorno.mjs';

const TELEFONO = { width: 390, height: 844 };

// Entries of a ZIP and the text of some of them, read with the system's unzip.
const entradas = (zip) => execFileSync('zipinfo', ['-1', zip], { encoding: 'utf8', maxBuffer: 64 << 20 }).split('\n').filter(Boolean);
const leerEntrada = (zip, nombre) => execFileSync('unzip', ['-p', zip, nombre], { maxBuffer: 64 << 20 });

test('respaldo y datos: exportación con su avance, el paquete guardado y abierto, y los respaldos diarios', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, [['GET', '/api/exportacion/progreso'], ['GET', '/api/respaldos']]))) return;
    await e.api('POST', '/api/stock', { sku: 'P1', nombre: 'Yerba mate 1 kg', categoria: 'Almacén', cantidad_stock: 10, precio: 2500.5, unidad: 'un' });
    const ana = (await e.api('POST', '/api/clientes', { nombre: 'Ana Pérez', tipo_documento: 96, numero_documento: '30111222' })).json;
    const venta = await e.api('POST', '/api/ventas', { items: [{ sku: 'P1', cantidad_vendida: 2 }], cliente: ana.nombre, cliente_id: ana.id, condicion_pago: 'contado' });
    assert.equal(venta.estado, 200, JSON.stringify(venta.json));
    // Statements kept only as files, so many that packing them takes a moment to watch.
    const resumenes = join(e.datos, 'Comprobantes', 'Ana Perez (30111222)', 'Resumenes de Cuenta');
    mkdirSync(resumenes, { recursive: true });
    const RESUMENES = 25000;
    for (let i = 1; i <= RESUMENES; i++) writeFileSync(join(resumenes, 'Resumen ' + String(i).padStart(5, '0') + '.pdf'), randomBytes(2048));
    // Two automatic backups and one left by hand, each written at another time.
    const respaldos = join(e.datos, 'Respaldos');
    mkdirSync(respaldos, { recursive: true });
    const ahora = Date.now() / 1000;
    for (const [nombre, dias, bytes] of [['respaldo-automatico-2026-03-01.zip', 3, 2048], ['respaldo-automatico-2026-03-02.zip', 2, 4096], ['copia de marzo.zip', 1, 10]]) {
      writeFileSync(join(respaldos, nombre), Buffer.alloc(bytes));
      utimesSync(join(respaldos, nombre), ahora - dias * 86400, ahora - dias * 86400);
    }
    writeFileSync(join(respaldos, 'respaldo-automatico-2026-03-03.zip.tmp'), 'a medio escribir');

    const p = await e.contexto.newPage();
    const errores = erroresDeScript(p);
    await p.goto(e.url + '#/respaldo');
    const diarios = p.getByRole('region', { name: 'Respaldos diarios en esta computadora' });
    await diarios.locator('.lista-respaldos').waitFor();
    const filas = await diarios.locator('.lista-respaldos tbody tr').allTextContents();
    assert.equal(filas.length, 3);
    assert.match(filas[0], /copia de marzo\.zip \(no automático\).*10 bytes/);
    assert.match(filas[1], /respaldo-automatico-2026-03-02\.zip.*4 KB/);
    assert.match(filas[2], /respaldo-automatico-2026-03-01\.zip.*2 KB/);
    assert.match(await diarios.textContent(), /no restaura estos respaldos: para volver a uno hay que copiarlo a mano/);
    assert.equal(await diarios.locator('.ruta-carpeta').textContent(), respaldos);

    const exportar = p.getByRole('region', { name: 'Exportar todos los datos' });
    await exportar.getByRole('button', { name: 'Exportar todos mis datos' }).click();
    // The service tells how far it got while the request is still open.
    await exportar.locator('.progreso-exportacion').filter({ hasText: /Armando el archivo ZIP: \d+ %|Comprobantes en PDF: \d+ de \d+/ }).waitFor({ timeout: 30000 });
    assert.equal(await exportar.getByRole('button', { name: 'Exportar todos mis datos' }).isDisabled(), true, 'sin segunda exportación');
    const guardado = exportar.locator('.guardado', { hasText: 'Paquete guardado en' });
    await guardado.waitFor({ timeout: 120000 });

    // Without a window the save lands in Downloads; the screen says where.
    const zip = (await guardado.textContent()).replace('Paquete guardado en ', '').trim();
    assert.equal(zip, join(e.casa, 'Downloads', readdirSync(join(e.casa, 'Downloads')).find((n) => /^Mis datos - .* - \d{4}-\d{2}-\d{2}\.zip$/.test(n))));
    const nombres = entradas(zip);
    for (const n of ['CSV/Productos.csv', 'CSV/Clientes.csv', 'CSV/Ventas.csv', 'CSV/Diccionario de datos.csv', 'Planillas/Datos del comercio.xlsx', 'LEEME.txt', 'resumen.json',
      'Comprobantes/Ana Perez (30111222)/Resumenes de Cuenta/Resumen 25000.pdf']) assert.ok(nombres.includes(n), n);
    assert.ok(nombres.some((n) => /^Comprobantes\/Ana Perez \(30111222\)\/.*Factura.*\.pdf$/.test(n)), 'la factura de la venta');
    const resumen = JSON.parse(leerEntrada(zip, 'resumen.json').toString('utf8'));
    assert.equal(resumen.tablas.Productos, 1);
    assert.equal(resumen.tablas.Ventas, 1);
    assert.equal(resumen.comprobantes, RESUMENES + 1);
    assert.deepEqual(resumen.faltantes, []);
    assert.match(leerEntrada(zip, 'CSV/Productos.csv').toString('utf8'), /Yerba mate 1 kg/);
    assert.ok(leerEntrada(zip, 'Comprobantes/Ana Perez (30111222)/Resumenes de Cuenta/Resumen 00007.pdf')
      .equals(readFileSync(join(resumenes, 'Resumen 00007.pdf'))), 'los PDF viajan enteros');
    assert.match(await exportar.locator('.resultado-exportacion').textContent(), /25\.001 comprobantes en PDF/);
    assert.equal(await exportar.locator('.resultado-exportacion tr', { hasText: 'Clientes' }).locator('td.num').textContent(), '1');
    assert.equal((await e.api('GET', '/api/exportacion/progreso')).json.en_curso, false);

    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'respaldo-y-datos');
    await p.setViewportSize(TELEFONO);
    assert.equal(await scrollLateral(p), false);
    await captura(p, 'telefono-respaldo-y-datos');
    assert.deepEqual(errores, []);
  } finally {
    await e.cerrar();
  }
});

test('datos personales de un cliente: informe, plan de borrado, borrado con la palabra y registro de pedidos', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, [['GET', '/api/clientes/1/datos-personales'], ['GET', '/api/datos-personales/pedidos']]))) return;
    await e.api('POST', '/api/stock', { sku: 'P1', nombre: 'Mate de calabaza', categoria: 'Regalos', cantidad_stock: 10, precio: 1000, unidad: 'un' });
    const c = (await e.api('POST', '/api/clientes', { nombre: 'María Núñez', tipo_documento: 96, numero_documento: '28123456', email: 'maria@ejemplo.com', telefono: '341 555-1234' })).json;
    const venta = await e.api('POST', '/api/ventas', { items: [{ sku: 'P1', cantidad_vendida: 1 }], cliente: c.nombre, cliente_id: c.id, condicion_pago: 'contado' });
    assert.equal(venta.estado, 200, JSON.stringify(venta.json));

    const p = await e.contexto.newPage();
    const errores = erroresDeScript(p);
    await p.goto(e.url + '#/clientes/' + c.id);
    await p.getByRole('link', { name: 'Datos personales' }).click();
    await p.waitForURL(new RegExp('#/clientes/' + c.id + '/datos-personales$'));
    const borrar = p.getByRole('region', { name: 'Borrar sus datos' });
    await borrar.locator('.se-borra').waitFor();
    assert.match(await borrar.locator('.se-borra').textContent(), /La ficha completa: nombre, documento, domicilio, condición frente al IVA, email y teléfono\./);
    assert.match(await borrar.locator('.se-conserva').textContent(), /Los datos impresos en 1 comprobante emitido a su nombre\. La ley obliga a conservar/);
    const pedidos = p.getByRole('region', { name: 'Pedidos de María Núñez' });
    await pedidos.getByText('Todavía no hay pedidos registrados.').waitFor();

    // The report, saved where the person chooses (Downloads without a window), is a request.
    const informe = p.getByRole('region', { name: 'Informe para entregarle' });
    await informe.getByRole('button', { name: 'Guardar copia' }).click();
    await informe.getByRole('status').filter({ hasText: 'Copia guardada en' }).waitFor();
    const pdf = join(e.casa, 'Downloads', 'Datos personales - Maria Nunez (28123456).pdf');
    assert.ok(existsSync(pdf), pdf);
    assert.match(execFileSync('pdftotext', [pdf, '-'], { encoding: 'utf8' }), /Titular de los datos: María Núñez/);
    await pedidos.locator('tbody tr', { hasText: 'Informe de sus datos' }).waitFor();

    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'datos-personales');
    await p.setViewportSize(TELEFONO);
    assert.equal(await scrollLateral(p), false);
    await captura(p, 'telefono-datos-personales');
    await p.setViewportSize({ width: 1280, height: 800 });

    // Anything but the word is refused beside the field and erases nothing.
    const palabra = borrar.getByLabel('Para confirmar, escribí BORRAR');
    await palabra.fill('borra');
    await borrar.getByRole('button', { name: 'Borrar los datos de María Núñez' }).click();
    await borrar.locator('#dp-err-confirmacion', { hasText: 'Para confirmar, escribí BORRAR.' }).waitFor();
    assert.equal(await palabra.getAttribute('aria-invalid'), 'true');
    assert.equal((await e.api('GET', '/api/clientes/' + c.id + '/datos-personales')).estado, 200);

    await palabra.fill('BORRAR');
    await borrar.getByRole('button', { name: 'Borrar los datos de María Núñez' }).click();
    await p.locator('.resultado-borrado [role="status"]', { hasText: 'Se borraron los datos de María Núñez.' }).waitFor();
    assert.equal((await e.api('GET', '/api/clientes/' + c.id + '/datos-personales')).estado, 404);
    const v = (await e.api('GET', '/api/ventas')).json[0];
    assert.equal(v.cliente, 'María Núñez', 'la factura conserva lo impreso');

    // The evidence of both requests stays in the business's log.
    await p.locator('.resultado-borrado').getByRole('link', { name: 'Respaldo y datos' }).click();
    const registro = p.getByRole('region', { name: 'Pedidos de datos personales' });
    await registro.locator('tbody tr').nth(1).waitFor();
    const lineas = await registro.locator('tbody tr').allTextContents();
    assert.match(lineas[0], /Borrado de sus datos.*María Núñez \(28123456\).*Se borró la ficha completa\. Se conserva 1 comprobante por obligación legal\./);
    assert.match(lineas[1], /Informe de sus datos.*María Núñez \(28123456\)/);
    assert.deepEqual(errores, []);
  } finally {
    await e.cerrar();
  }
});
