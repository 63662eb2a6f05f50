// The Quorvan server: serves XMLA to Excel PivotTables on port 5000 of all interfaces.
#include "host/main.h"

int main() { return qv::run_service(); }
