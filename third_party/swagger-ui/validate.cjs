// Validates a Swagger 2.0 document against the Swagger 2.0 schema and its extra
// rules (unique operations, declared path parameters, resolvable references).
// Usage: node validate.cjs FILE   (FILE "-" reads standard input)
// Exit status 0 when valid; otherwise 1 with the reasons on standard error.
"use strict";
const fs = require("fs");
const SwaggerParser = require("@apidevtools/swagger-parser");

async function main() {
  const file = process.argv[2];
  if (!file) {
    console.error("usage: node validate.cjs FILE");
    return 2;
  }
  const text = fs.readFileSync(file === "-" ? 0 : file, "utf8");
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    console.error(`not JSON: ${e.message}`);
    return 1;
  }
  if (doc.swagger !== "2.0") {
    console.error(`not a Swagger 2.0 document: "swagger" is ${JSON.stringify(doc.swagger)}`);
    return 1;
  }
  try {
    await SwaggerParser.validate(doc);
  } catch (e) {
    console.error(e.message);
    if (Array.isArray(e.details)) console.error(JSON.stringify(e.details, null, 2));
    return 1;
  }
  console.log("valid Swagger 2.0 document");
  return 0;
}

main().then((code) => process.exit(code), (e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
