// The ClickHouse forwarding peer seen through ClickHouse's official JavaScript client (npm @clickhouse/client):
// query parameters and the settings that the old test server lacks reach the real server rewritten.
// Usage: node check_clickhouse.mjs <peer port> <user> <password> <database with olap_definition>
import { createClient } from '@clickhouse/client';
import assert from 'node:assert/strict';

const [port, username, password, database] = process.argv.slice(2);
const client = createClient({ url: `http://127.0.0.1:${port}`, username, password });

let rs = await client.query({
  query: `SELECT definition FROM ${database}.olap_definition WHERE id = {id:String}`,
  query_params: { id: "it's a \\ cube" },
  format: 'JSONEachRow',
});
let rows = await rs.json();
assert.deepEqual(rows, [{ definition: 'odd one' }]);
console.log('query parameter {id:String}:', JSON.stringify(rows));

rs = await client.query({
  query: "SELECT 'Berlin' ILIKE '%ER%' AS found",
  format: 'JSONEachRow',
  query_id: 'official-client-check-1',
});
rows = await rs.json();
assert.deepEqual(rows, [{ found: 1 }]);
console.log('ILIKE:', JSON.stringify(rows));

await assert.rejects(client.query({ query: `SELECT * FROM ${database}.nowhere`, format: 'JSONEachRow' }), (e) => {
  console.log('error:', e.message.split('\n')[0]);
  return true;
});
await client.close();
console.log('@clickhouse/client: all checks passed');
