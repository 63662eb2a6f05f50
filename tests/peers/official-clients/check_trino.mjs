// The Trino peer seen through Trino's official JavaScript client (npm package trino-client).
// Usage: node check_trino.mjs <https port of a peer with user ann / password pw> <CA file>
import { readFileSync } from 'node:fs';
import { BasicAuth, Trino } from 'trino-client';
import assert from 'node:assert/strict';

const [port, caFile] = process.argv.slice(2);
const connect = (password) => Trino.create({
  server: `https://127.0.0.1:${port}`,
  catalog: 'main',
  source: 'official-client-check',
  auth: new BasicAuth('ann', password),
  ssl: { ca: readFileSync(caFile) },
});

async function run(trino, sql) {
  const pages = [];
  const iter = await trino.query(sql);
  for await (const page of iter) pages.push(page);
  const error = pages.find((p) => p.error)?.error;
  const columns = pages.find((p) => p.columns)?.columns;
  const data = pages.flatMap((p) => p.data ?? []);
  return { pages: pages.length, columns, data, error };
}

const trino = connect('pw');
let r = await run(trino, 'SHOW CATALOGS');
assert.deepEqual(r.data, [['main'], ['other']]);
assert.equal(r.columns[0].name, 'Catalog');
console.log('SHOW CATALOGS:', JSON.stringify(r.data));

r = await run(trino, 'SHOW SCHEMAS FROM "other"');
assert.ok(r.data.some(([s]) => s === 'only_other'));
console.log('SHOW SCHEMAS FROM "other":', JSON.stringify(r.data));

r = await run(trino, 'SELECT city, amount, n FROM sales.facts ORDER BY n');
assert.equal(r.data.length, 5);
assert.ok(r.pages >= 3, `paged result (${r.pages} pages)`);
assert.deepEqual(r.columns.map((c) => c.type), ['varchar', 'decimal(18,2)', 'bigint']);
console.log(`paged result: ${r.pages} pages, rows`, JSON.stringify(r.data));

r = await run(trino, "EXECUTE IMMEDIATE 'SELECT definition FROM sales.olap_definition WHERE id = ?' USING 'sales'");
assert.deepEqual(r.data, [['--olap_cube sales']]);
console.log('EXECUTE IMMEDIATE ... USING:', JSON.stringify(r.data));

r = await run(trino, 'SELECT * FROM sales.nowhere');
assert.equal(r.error?.errorName, 'TABLE_NOT_FOUND');
console.log('error document:', r.error.errorName, '-', r.error.message);

await assert.rejects(run(connect('wrong'), 'SELECT 1'), (e) => {
  console.log('wrong password rejected:', e.message ?? e);
  return true;
});
console.log('trino-client: all checks passed');
