// The till against the real program and the AfipSDK stand-in: scans typed as a scanner types,
// products by weight, a keyboard-only sale, the wait while ARCA authorises, ARCA's refusal, an
// answer that never came, the identification threshold and the ticket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { iniciar, requiere, violaciones, captura, erroresDeScript } from './entorno.mjs';

const YERBA = { sku: '7790001000011', nombre: 'Yerba Ñandú 1 kg', categoria: 'Almacén', cantidad_stock: 20, precio: 2500.5, unidad: 'un' };
// A name holding markup must show as text.
const GALLETITAS = { sku: '7790001000028', nombre: 'Galletitas <b>dulces</b>', categoria: 'Almacén', cantidad_stock: 10, precio: 1200, unidad: 'un' };
const QUESO = { sku: '2000001', nombre: 'Queso cremoso', categoria: 'Fiambrería', cantidad_stock: 5000, precio: 1500, unidad: 'g' };
const ALFAJOR = { sku: 'ALF-1', nombre: 'Alfajor triple', categoria: 'Kiosco', cantidad_stock: 50, precio: 100.1, unidad: 'un' };

const RUTAS_VENTA = [['GET', '/api/stock'], ['POST', '/api/ventas', {}], ['GET', '/api/ventas']];

async function conProductos(e, lista) {
  for (const p of lista) {
    const r = await e.api('POST', '/api/stock', p);
    assert.equal(r.estado, 200, JSON.stringify(r.json));
  }
}

// A scanner: the keys of the code in one burst, then Enter.
const leer = (p, codigo) => Promise.all([...codigo].map((c) => p.keyboard.press(c)).concat(p.keyboard.press('Enter')));

async function caja(e) {
  const p = await e.contexto.newPage();
  await p.goto(e.url + '#/vender');
  await p.locator('#buscar-producto').waitFor();
  await p.waitForLoadState('networkidle');
  return p;
}

const lineas = (p) => p.locator('table.cesta tbody tr').evaluateAll((trs) => trs.map((tr) => ({
  nombre: tr.querySelector('.nombre').textContent, cantidad: tr.querySelector('td[data-titulo="Cantidad"]').textContent.trim(),
  subtotal: tr.querySelector('td[data-titulo="Subtotal"]').textContent,
})));

test('venta de contado tipeada como un lector: une lecturas, multiplica y factura', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, RUTAS_VENTA))) return;
    await conProductos(e, [YERBA, GALLETITAS]);
    const p = await caja(e);
    const errores = erroresDeScript(p);
    // Focus on a button: the scan still lands in the search field.
    await p.locator('button.bonificar').focus();
    await leer(p, YERBA.sku);
    await leer(p, YERBA.sku);
    await leer(p, '3*' + GALLETITAS.sku);
    assert.deepEqual(await lineas(p), [
      { nombre: 'Yerba Ñandú 1 kg', cantidad: '2', subtotal: '$ 5.001,00' },
      { nombre: 'Galletitas <b>dulces</b>', cantidad: '3', subtotal: '$ 3.600,00' },
    ]);
    assert.equal(await p.locator('#total-venta').textContent(), '$ 8.601,00');
    // Beyond the cached stock (10) the line does not grow.
    await leer(p, '8*' + GALLETITAS.sku);
    assert.match(await p.locator('#aviso-caja').textContent(), /Stock insuficiente para 'Galletitas <b>dulces<\/b>'\. Stock actual: 10/);
    assert.equal((await lineas(p))[1].cantidad, '3');
    await captura(p, 'caja-con-productos');

    // A scan while the confirmation is open adds the product; its Enter does not charge.
    await p.keyboard.press('F9');
    await p.getByRole('dialog', { name: 'Cobrar $ 8.601,00' }).waitFor();
    await p.keyboard.type('5', { delay: 150 });
    // A person's key and the scanner's burst are apart; closer than the burst gap they would read as one code.
    await p.waitForTimeout(150);
    await leer(p, YERBA.sku);
    await p.getByRole('dialog', { name: /^Cobrar/ }).waitFor({ state: 'detached' });
    assert.equal(await p.locator('#total-venta').textContent(), '$ 11.101,50');
    await p.keyboard.press('F9');
    const confirmar = p.getByRole('dialog', { name: 'Cobrar $ 11.101,50' });
    await confirmar.waitFor();
    await p.keyboard.type('20000', { delay: 120 });
    assert.equal(await confirmar.locator('.vuelto').textContent(), 'Vuelto: $ 8.898,50');
    const respuesta = p.waitForResponse((r) => r.url().endsWith('/api/ventas') && r.request().method() === 'POST');
    await p.keyboard.press('Enter');
    const { comprobante } = await (await respuesta).json();
    const resultado = p.getByRole('region', { name: /^Factura C \d{4}-\d{8}$/ });
    await resultado.waitFor();
    assert.match(await resultado.textContent(), /\$ 11\.101,50/);
    assert.match(await resultado.locator('.cae').textContent(), /^\d{14}$/);
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'caja-factura-emitida');

    const ventas = (await e.api('GET', '/api/ventas')).json;
    assert.equal(ventas.length, 1);
    assert.equal(ventas[0].total, 11101.5);
    assert.deepEqual(ventas[0].items.map((i) => [i.sku, i.cantidad_vendida]), [[YERBA.sku, 3], [GALLETITAS.sku, 3]]);
    // The basket is gone from local storage once the sale stands.
    assert.equal(await p.evaluate(() => JSON.parse(localStorage.getItem('tarvana.venta')).lineas.length), 0);

    // The ticket from the printed record the sale answered: every fiscal field and the QR, 80 and 58 mm.
    for (const ancho of [80, 58]) {
      const ticket = await p.evaluate(async ({ c, ancho }) => {
        const { armarTicket } = await import('/ticket.js');
        const f = document.createElement('iframe');
        document.body.appendChild(f);
        armarTicket(f.contentDocument, c, ancho);
        const img = f.contentDocument.querySelector('img.qr');
        await img.decode();
        const r = { texto: f.contentDocument.body.innerText, estilo: f.contentDocument.querySelector('style').textContent,
          qr: img.naturalWidth, negrita: f.contentDocument.querySelectorAll('b').length };
        f.remove();
        return r;
      }, { c: comprobante, ancho });
      for (const dato of ['CUIT 20-12345678-6', 'Almacén Ñandú SRL', 'San Martín 123, Rosario', 'Ingresos Brutos: 20-12345678-6',
        'Inicio de actividades: 03/2021', 'FACTURA C (C)', 'Cód. 011', comprobante.numero, 'CAE: ' + comprobante.cae, 'Vto. CAE:',
        '$ 11.101,50', 'Galletitas <b>dulces</b>']) assert.ok(ticket.texto.includes(dato), ancho + ' mm sin «' + dato + '»');
      // One page as long as the ticket: its height follows the content.
      const alto = Number(ticket.estilo.match(new RegExp('size: ' + ancho + 'mm (\\d+)mm'))[1]);
      assert.ok(alto > 80 && alto < 400, 'alto de página ' + alto);
      assert.ok(ticket.qr > 0, 'el QR se dibuja');
      assert.equal(ticket.negrita, 0, 'un nombre con marcas no se interpreta');
    }
    assert.deepEqual(errores, []);
  } finally {
    await e.cerrar();
  }
});

test('producto por peso: gramos o kilos, precio por kilo y por 100 g, stock en gramos', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, RUTAS_VENTA))) return;
    await conProductos(e, [QUESO]);
    const p = await caja(e);
    await leer(p, QUESO.sku);
    const peso = p.getByRole('dialog', { name: 'Peso de Queso cremoso' });
    await peso.waitFor();
    assert.match(await peso.textContent(), /\$ 1\.500,00 \/ 100 g · \$ 15\.000,00 \/ kg/);
    await p.keyboard.type('0,25 kg', { delay: 120 });
    assert.equal(await peso.locator('.vista-previa').textContent(), '250 g = $ 3.750,00');
    await p.keyboard.press('Enter');
    await peso.waitFor({ state: 'detached' });
    const cantidad = p.locator('table.cesta tbody td[data-titulo="Cantidad"]');
    await cantidad.filter({ hasText: '250 g' }).waitFor();
    // "+" adds 100 g to the selected line; "250*code" takes grams directly.
    await p.keyboard.press('+');
    await cantidad.filter({ hasText: '350 g' }).waitFor();
    // A person's key, then the scanner's burst: closer than the burst gap they would read as one code.
    await p.waitForTimeout(150);
    await leer(p, '250*' + QUESO.sku);
    assert.deepEqual(await lineas(p), [{ nombre: 'Queso cremoso', cantidad: '600 g', subtotal: '$ 9.000,00' }]);
    await p.keyboard.press('F9');
    await p.getByRole('dialog', { name: 'Cobrar $ 9.000,00' }).waitFor();
    await p.keyboard.press('Enter');
    await p.getByRole('region', { name: /^Factura C/ }).waitFor();
    const stock = (await e.api('GET', '/api/stock')).json.find((x) => x.sku === QUESO.sku);
    assert.equal(stock.cantidad_stock, 4400);
  } finally {
    await e.cerrar();
  }
});

test('venta solo con teclado: quitar y deshacer, comprador, bonificación y cobro', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, [...RUTAS_VENTA, ['GET', '/api/clientes'], ['POST', '/api/clientes', {}]]))) return;
    await conProductos(e, [ALFAJOR, YERBA]);
    const cliente = (await e.api('POST', '/api/clientes', { nombre: 'José Núñez', tipo_documento: 96, numero_documento: '28123456' })).json;
    const p = await caja(e);
    await p.keyboard.type('alfaj');
    await p.locator('#resultados-productos [aria-selected="true"]', { hasText: 'Alfajor triple' }).waitFor();
    await p.keyboard.press('Enter');
    await p.keyboard.press('+');
    await p.keyboard.press('+');
    await p.waitForTimeout(150);
    await leer(p, YERBA.sku);
    await p.keyboard.press('Delete');
    assert.equal((await lineas(p)).length, 1);
    await p.keyboard.press('Control+z');
    assert.equal((await lineas(p)).length, 2);
    await p.keyboard.press('Delete');
    assert.deepEqual((await lineas(p)).map((l) => [l.nombre, l.cantidad]), [['Alfajor triple', '3']]);

    await p.keyboard.press('F3');
    await p.getByRole('dialog', { name: 'Comprador' }).waitFor();
    await p.keyboard.type('nunez', { delay: 120 });
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('Enter');
    assert.match(await p.locator('.comprador button').textContent(), /José Núñez/);

    await p.keyboard.press('F6');
    await p.getByRole('dialog', { name: 'Bonificación' }).waitFor();
    await p.keyboard.type('ab');
    await p.keyboard.press('Tab');
    await p.keyboard.press('Tab');
    await p.keyboard.type('10');
    await p.keyboard.press('Enter');
    assert.equal(await p.locator('#error-bonif').textContent(), 'Cada bonificación necesita un motivo (de 3 a 80 letras): es lo que se lee en la factura.');
    await p.locator('#motivo-bonif').fill('Cliente   frecuente ');
    await p.locator('#motivo-bonif').press('Enter');
    await p.keyboard.press('Escape');
    // 3 × 100,10 = 300,30; 10 % = 30,03; total 270,27.
    assert.equal(await p.locator('#total-venta').textContent(), '$ 270,27');

    await p.keyboard.press('F9');
    await p.getByRole('dialog', { name: 'Cobrar $ 270,27' }).waitFor();
    await p.keyboard.press('Enter');
    await p.getByRole('region', { name: /^Factura C/ }).waitFor();
    const venta = (await e.api('GET', '/api/ventas')).json[0];
    assert.equal(venta.total, 270.27);
    assert.equal(venta.cliente, 'José Núñez');
    assert.deepEqual(venta.bonificaciones.map((b) => [b.motivo, b.importe]), [['Cliente frecuente', 30.03]]);
    // Enter starts the next sale.
    await p.keyboard.press('Enter');
    await p.locator('p.vacio').waitFor();
    void cliente;
  } finally {
    await e.cerrar();
  }
});

test('mientras ARCA autoriza: cesta bloqueada y guardada, segundos a la vista, sin segundo cobro', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, RUTAS_VENTA))) return;
    await conProductos(e, [YERBA]);
    const p = await caja(e);
    await leer(p, YERBA.sku);
    await e.orden({ demorar: { tipo: 'FECAESolicitar', ms: 11500 } });
    await p.keyboard.press('F9');
    await p.getByRole('dialog', { name: /^Cobrar/ }).waitFor();
    await p.keyboard.press('Enter');
    const espera = p.locator('.espera');
    await espera.waitFor();
    assert.match(await espera.textContent(), /^Autorizando con ARCA… \d+ s/);
    assert.ok(await p.locator('button.cobrar').isDisabled());
    assert.ok(await p.locator('button.quitar').first().isDisabled());
    const guardada = await p.evaluate(() => JSON.parse(localStorage.getItem('tarvana.venta')));
    assert.equal(guardada.lineas.length, 1);
    assert.ok(guardada.cobrando);
    await p.keyboard.press('F9');
    assert.equal(await p.getByRole('dialog', { name: /^Cobrar/ }).count(), 0);
    await p.locator('.espera', { hasText: 'no cierres ni cobres de nuevo' }).waitFor({ timeout: 15000 });
    await captura(p, 'caja-esperando-arca');
    await p.getByRole('region', { name: /^Factura C/ }).waitFor({ timeout: 20000 });
    assert.equal((await e.api('GET', '/api/ventas')).json.length, 1);
  } finally {
    await e.cerrar();
  }
});

test('ARCA rechaza: el motivo junto al cobro, la cesta intacta y nada registrado', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, RUTAS_VENTA))) return;
    await conProductos(e, [YERBA]);
    const p = await caja(e);
    await leer(p, YERBA.sku);
    await e.orden({ error_arca: { tipo: 'FECAESolicitar', codigo: 10016, mensaje: 'El numero o fecha del comprobante no se corresponde con el proximo a autorizar.' } });
    await p.keyboard.press('F9');
    await p.getByRole('dialog', { name: /^Cobrar/ }).waitFor();
    await p.keyboard.press('Enter');
    const fallo = p.locator('.fallo');
    await fallo.waitFor();
    assert.match(await fallo.textContent(), /ARCA no autorizó la factura/);
    assert.match(await fallo.textContent(), /La venta NO se registró y el stock quedó intacto/);
    assert.ok(await fallo.getByRole('link', { name: 'Verificar con ARCA' }).isVisible());
    assert.equal((await lineas(p)).length, 1);
    assert.equal((await e.api('GET', '/api/ventas')).json.length, 0);
    // Retrying with ARCA back succeeds with the same basket.
    await fallo.getByRole('button', { name: 'Reintentar' }).click();
    await p.getByRole('region', { name: /^Factura C/ }).waitFor();
  } finally {
    await e.cerrar();
  }
});

test('respuesta perdida: dice que no se sabe y verifica antes de cobrar de nuevo', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, RUTAS_VENTA))) return;
    await conProductos(e, [YERBA]);
    const p = await caja(e);
    await leer(p, YERBA.sku);
    await e.orden({ demorar: { tipo: 'FECAESolicitar', ms: 30000 } });
    await p.keyboard.press('F9');
    await p.getByRole('dialog', { name: /^Cobrar/ }).waitFor();
    await p.keyboard.press('Enter');
    await p.locator('.espera').waitFor();
    // The program goes away mid-authorisation.
    await e.detener('SIGKILL');
    const fallo = p.locator('.fallo', { hasText: 'No sabemos si ARCA autorizó la venta' });
    await fallo.waitFor();
    await e.arrancar();
    // Reopening the window keeps the doubt, and the basket.
    await p.reload();
    await fallo.waitFor();
    await fallo.getByRole('button', { name: 'Verificar si se registró' }).click();
    await p.locator('.fallo', { hasText: 'No se registró ninguna venta por $ 2.500,50' }).waitFor();
    assert.equal((await lineas(p)).length, 1);
  } finally {
    await e.cerrar();
  }
});

test('umbral de identificación: avisa antes de cobrar y lleva a elegir el comprador', async (t) => {
  const e = await iniciar({ enProceso: true, tope: 5000 });
  try {
    if (!(await requiere(t, e, RUTAS_VENTA))) return;
    assert.equal((await e.api('GET', '/api/config')).json.tope_identificacion_cf, 5000);
    await conProductos(e, [YERBA]);
    const p = await caja(e);
    await leer(p, YERBA.sku);
    assert.equal(await p.locator('.resumen .advertencia').count(), 0, 'por debajo del umbral no avisa');
    await p.keyboard.press('+');
    await p.locator('.resumen .advertencia', { hasText: 'ARCA exige el DNI o CUIT del comprador en ventas desde $ 5.000.' }).waitFor();
    await p.keyboard.press('F9');
    const comprador = p.getByRole('dialog', { name: 'Comprador' });
    await comprador.waitFor();
    assert.match(await comprador.textContent(), /ARCA exige el DNI o CUIT/);
    assert.equal((await e.api('GET', '/api/ventas')).json.length, 0);
  } finally {
    await e.cerrar();
  }
});

test('rechazo que bloquea: el aviso lleva al paso que lo resuelve y la cesta queda', async (t) => {
  const e = await iniciar({ certificado: 'ninguno' });
  try {
    if (!(await requiere(t, e, RUTAS_VENTA))) return;
    await conProductos(e, [YERBA]);
    const p = await caja(e);
    await leer(p, YERBA.sku);
    await p.keyboard.press('F9');
    await p.getByRole('dialog', { name: /^Cobrar/ }).waitFor();
    await p.keyboard.press('Enter');
    const aviso = p.getByRole('alertdialog', { name: 'No se puede facturar' });
    await aviso.waitFor();
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'caja-rechazo-certificado');
    await aviso.getByRole('button', { name: 'Ir a Conexión con ARCA' }).click();
    await p.waitForURL(/#\/arca\?paso=certificado$/);
    assert.equal(await p.locator('#paso-certificado').getAttribute('aria-current'), 'step');
    await p.goto(e.url + '#/vender');
    await p.locator('table.cesta tbody tr', { hasText: 'Yerba' }).waitFor();
  } finally {
    await e.cerrar();
  }
});
