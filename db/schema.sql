-- Tables of the warehouse audit service and the accounting-entry service. One text for SQLite and
-- PostgreSQL: only types and statements that both read alike.
-- The unique keys over the line numbers and the device-operation rows are what makes a second
-- insert of a number already taken fail, so that the inserting loops move on to the next number.
-- Loading it makes what is missing and leaves what is there: a table that exists keeps its rows (and
-- its columns as they are). Only db/load.sh --anew drops the tables, and says so first.

-- Document headers and counted lines of the four operation kinds.
CREATE TABLE IF NOT EXISTS KRV00002 (codigo integer PRIMARY KEY, estado integer);
CREATE TABLE IF NOT EXISTS KRV00003 (codigo integer NOT NULL, orden integer NOT NULL, PRIMARY KEY (codigo, orden));
CREATE TABLE IF NOT EXISTS KRV00005 (codigo integer PRIMARY KEY, estado integer);
CREATE TABLE IF NOT EXISTS KRV00006 (codigo integer NOT NULL, orden integer NOT NULL, PRIMARY KEY (codigo, orden));
CREATE TABLE IF NOT EXISTS KRV00010 (codigo integer PRIMARY KEY, estado integer);
CREATE TABLE IF NOT EXISTS KRV00011 (codigo integer NOT NULL, orden integer NOT NULL, PRIMARY KEY (codigo, orden));

CREATE TABLE IF NOT EXISTS auditoriaCabezal (
  codigo integer PRIMARY KEY,
  estado integer,
  cliente integer,
  numero varchar(30),
  fecha date
);

CREATE TABLE IF NOT EXISTS auditoriaPickeos (
  codigo integer NOT NULL,
  orden integer NOT NULL,
  estado integer,
  articulo integer,
  caja varchar(50),
  cantidad double precision,
  dispositivo varchar(100),
  ubicacion varchar(50),
  PRIMARY KEY (codigo, orden)
);
-- The totals of a save and the listing of a document read the lines of one document at one state.
CREATE INDEX IF NOT EXISTS auditoriaPickeos_estado ON auditoriaPickeos (codigo, estado, articulo, ubicacion);

-- What each device did on each document.
CREATE TABLE IF NOT EXISTS KRV00040 (
  codigo integer NOT NULL,
  cliente integer,
  tipo integer NOT NULL,
  estado integer NOT NULL,
  dispositivo varchar(100) NOT NULL,
  orden integer NOT NULL,
  operacion integer,
  fecha varchar(8),
  hora varchar(8),
  PRIMARY KEY (codigo, tipo, estado, dispositivo, orden)
);

-- Articles; a barcode may be shared by several articles of one client.
CREATE TABLE IF NOT EXISTS MERCA061 (
  codigo integer PRIMARY KEY,
  codArtCliA varchar(50),
  NombreA varchar(100),
  barcode varchar(50),
  cliente varchar(100)
);
CREATE INDEX IF NOT EXISTS MERCA061_barcode ON MERCA061 (barcode, cliente);

-- Devices, documents assigned to devices, clients.
CREATE TABLE IF NOT EXISTS KRV00001 (codigo integer PRIMARY KEY, nombre varchar(100));
CREATE TABLE IF NOT EXISTS KRV00009 (
  codigo integer NOT NULL,
  dispositivo integer NOT NULL,
  tipo_operativa integer NOT NULL,
  PRIMARY KEY (codigo, dispositivo, tipo_operativa)
);
CREATE TABLE IF NOT EXISTS TRZ00004 (COD integer PRIMARY KEY, nombre varchar(100));

-- Accounting entries.
CREATE TABLE IF NOT EXISTS Cabezal (
  id integer PRIMARY KEY,
  FechaContable varchar(30),
  Rut varchar(30),
  Comentario varchar(255),
  FechaDocumento varchar(30),
  FechaVencimiento varchar(30)
);
CREATE TABLE IF NOT EXISTS Lineas (
  id integer NOT NULL,
  orden integer NOT NULL,
  cuenta integer,
  moneda varchar(3),
  creditopesos numeric(18,2),
  debitopesos numeric(18,2),
  creditoext numeric(18,2),
  debitoext numeric(18,2),
  comentario varchar(255),
  CodigoIva integer,
  ImporteIva numeric(18,2),
  referencia varchar(255),
  PRIMARY KEY (id, orden)
);

-- Change stamps.
CREATE TABLE IF NOT EXISTS TABLESUPDATE (tabla varchar(100), vigencia varchar(20));
CREATE UNIQUE INDEX IF NOT EXISTS TABLESUPDATEpx ON TABLESUPDATE (tabla);
