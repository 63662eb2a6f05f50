// The Snowflake peer seen through Snowflake's official Node.js driver (npm snowflake-sdk).
// Usage: node check_snowflake.mjs <https port of a peer with account QVTEST, user ANN / password pw>
// (the peer's CA through NODE_EXTRA_CA_CERTS)
import assert from 'node:assert/strict';
import snowflake from 'snowflake-sdk';

const [port] = process.argv.slice(2);
snowflake.configure({ logLevel: 'OFF', disableOCSPChecks: true });

function connect(password) {
  const connection = snowflake.createConnection({
    account: 'QVTEST',
    username: 'ANN',
    password,
    accessUrl: `https://127.0.0.1:${port}`,
  });
  return new Promise((resolve, reject) => connection.connect((e, c) => (e ? reject(e) : resolve(c))));
}

function run(connection, sqlText, binds) {
  return new Promise((resolve, reject) =>
    connection.execute({ sqlText, binds, complete: (e, _statement, rows) => (e ? reject(e) : resolve(rows)) }));
}

await assert.rejects(connect('wrong'), (e) => {
  assert.equal(String(e.code), '390100');
  console.log('bad login refused:', e.code, e.message);
  return true;
});

const connection = await connect('pw');
let rows = await run(connection, 'use warehouse QV_WH;');
assert.deepEqual(rows, [{ status: 'Statement executed successfully.' }]);
await run(connection, 'use schema QV_OFFICIAL.SALES;');
rows = await run(connection, 'SELECT definition FROM QV_OFFICIAL.SALES.olap_definition WHERE id = ?', ["it's a \\ cube"]);
assert.deepEqual(rows, [{ DEFINITION: 'odd one' }]);
console.log('three statements of one session, with a binding:', JSON.stringify(rows));

rows = await run(connection, 'SELECT region, amount, n FROM facts ORDER BY n');
assert.equal(rows.length, 5);
assert.deepEqual(rows.map((r) => r.N), [1, 2, 3, 4, 5]);
assert.equal(rows[1].REGION, null);
console.log('result with JSON chunks:', JSON.stringify(rows));

await assert.rejects(run(connection, 'SELECT * FROM nowhere'), (e) => {
  assert.equal(String(e.code), '002003');
  console.log('error envelope:', e.code, e.sqlState, e.message);
  return true;
});
await assert.rejects(run(connection, 'use warehouse NO_SUCH_WH;'), (e) => {
  console.log('unknown warehouse:', e.code, e.message);
  return true;
});
// A bad day at the service, as the peer plays it on request: the driver must bear it as it bears Snowflake's.
async function control(body) {
  const reply = await fetch(`https://127.0.0.1:${port}/_peer/control`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(reply.status, 200);
}
await control({ route: 'query', faults: [{ status: 503 }, { status: 429 }] });
rows = await run(connection, 'SELECT n FROM facts ORDER BY n');
assert.deepEqual(rows.map((r) => r.N), [1, 2, 3, 4, 5]);
console.log('a 503 and a 429 retried:', JSON.stringify(rows));
await control({ expire: true });
rows = await run(connection, 'SELECT 2 AS two');
assert.deepEqual(rows, [{ TWO: 2 }]);
console.log('an expired session token renewed with the master token:', JSON.stringify(rows));

await new Promise((resolve, reject) => connection.destroy((e) => (e ? reject(e) : resolve())));
console.log('Snowflake peer: all checks passed');
