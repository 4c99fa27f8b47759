// The till's arithmetic and checks mirror the service's, so the screen shows the total that
// will be charged and refuses what the service would refuse. Plain node, no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { redondear2, plata, leerGramos, leerNumero, cuitValido } from '../../frontend/comun.js';
import { calcular, errorBonificacion } from '../../frontend/vender.js';
import { indexar, buscar } from '../../frontend/buscar.js';

test('redondeo al centavo del valor binario exacto, empates al par, y texto de plata', () => {
  for (const [x, r] of [[0.125, 0.12], [0.375, 0.38], [2.675, 2.67], [1.005, 1], [270.27, 270.27], [-0.125, -0.12], [1e9 + 0.005, 1e9]])
    assert.equal(redondear2(x), r, String(x));
  for (const [x, t] of [[11250.5, '$ 11.250,50'], [0, '$ 0,00'], [1000000, '$ 1.000.000,00'], [-1234.5, '$ -1.234,50'], [0.1 + 0.2, '$ 0,30']])
    assert.equal(plata(x), t);
});

test('lectura de números, gramos y CUIT como los escribe una persona', () => {
  for (const [t, g] of [['250', 250], ['250 g', 250], ['0,25 kg', 250], ['1,5k', 1500], ['1.5 kilos', 1500], ['kg', NaN], ['', NaN], ['2,5,5', NaN]])
    assert.ok(Object.is(leerGramos(t), g), t);
  assert.equal(leerNumero('1.234,5'), 1234.5);
  assert.equal(leerNumero('2.345,50'), 2345.5);
  for (const [c, ok] of [['20-12345678-6', true], ['20123456789', false], ['20123456769', true], ['23000000000', true], ['2012345678', false]])
    assert.equal(cuitValido(c), ok, c);
});

const linea = (precio, cantidad, unidad = 'un') => ({ sku: 'x' + precio, nombre: 'x', precio, cantidad, unidad });

test('totales: unidades, peso por 100 g y bonificaciones que no se encadenan', () => {
  const casos = [
    { lineas: [linea(100.1, 3)], bonif: [{ motivo: 'Promo', tipo: 'porcentaje', valor: 10 }], subtotal: 300.3, total: 270.27 },
    { lineas: [linea(1500, 250, 'g')], bonif: [], subtotal: 3750, total: 3750 },
    { lineas: [linea(1000, 1)], bonif: [{ motivo: 'uno', tipo: 'porcentaje', valor: 10 }, { motivo: 'dos', tipo: 'porcentaje', valor: 15 }], subtotal: 1000, total: 750 },
    // The sum of unrounded line subtotals is rounded once.
    { lineas: [linea(0.335, 1), linea(0.335, 1)], bonif: [], subtotal: 0.67, total: 0.67 },
  ];
  for (const c of casos) {
    const r = calcular({ lineas: c.lineas, bonificaciones: c.bonif });
    assert.equal(r.subtotal, c.subtotal);
    assert.equal(r.total, c.total);
  }
});

test('bonificaciones: los mismos rechazos y textos que el servicio', () => {
  const motivo = 'Cada bonificación necesita un motivo (de 3 a 80 letras): es lo que se lee en la factura.';
  const casos = [
    [{ motivo: 'ab', tipo: 'monto', valor: 1 }, [], motivo],
    [{ motivo: '  ab   c ', tipo: 'monto', valor: 1 }, [], ''],
    [{ motivo: 'x'.repeat(81), tipo: 'monto', valor: 1 }, [], motivo],
    [{ motivo: 'Promo', tipo: 'regalo', valor: 1 }, [], 'La bonificación es un porcentaje o un monto en pesos.'],
    [{ motivo: 'Promo', tipo: 'monto', valor: 0 }, [], 'La bonificación «Promo» tiene que ser mayor que cero.'],
    [{ motivo: 'Promo', tipo: 'porcentaje', valor: 100 }, [], 'La bonificación «Promo» no puede ser del 100 % o más.'],
    [{ motivo: 'Promo', tipo: 'porcentaje', valor: 99.99 }, [], ''],
    [{ motivo: 'Resto', tipo: 'monto', valor: 600 }, [{ motivo: 'Antes', tipo: 'monto', valor: 400 }],
      'Las bonificaciones no pueden igualar ni superar el subtotal de la compra: ARCA no autoriza una factura en cero.'],
  ];
  for (const [b, otras, esperado] of casos) assert.equal(errorBonificacion(b, 1000, otras), esperado, JSON.stringify(b));
});

test('búsqueda sin acentos, todas las palabras, primero lo que empieza igual', () => {
  const lista = [
    { sku: 'B2', nombre: 'Dulce de leche Ñandú' }, { sku: 'A1', nombre: 'Leche entera' }, { sku: 'LE-9', nombre: 'Galletitas de limón' },
  ];
  const indice = indexar(lista, (p) => [p.sku, p.nombre]);
  assert.deepEqual(buscar(indice, 'leche').map((p) => p.sku), ['A1', 'B2']);
  assert.deepEqual(buscar(indice, 'NANDU dulce').map((p) => p.sku), ['B2']);
  assert.deepEqual(buscar(indice, 'le').map((p) => p.sku), ['A1', 'LE-9', 'B2']);
  assert.deepEqual(buscar(indice, 'limon').map((p) => p.sku), ['LE-9']);
  assert.deepEqual(buscar(indice, '   '), []);
  assert.equal(buscar(indexar(Array.from({ length: 500 }, (_, i) => ({ sku: 'S' + i, nombre: 'leche' })), (p) => [p.sku, p.nombre]), 'leche', 50).length, 50);
});
