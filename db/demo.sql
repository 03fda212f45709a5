-- A small demo data set, the same on SQLite and PostgreSQL: one device (PDA01) with three audit
-- documents assigned to it (one of them in an excluded state) and one dispatch; articles of the
-- client Acme, two of which share a barcode; a few counted lines of document 310.
-- Loaded again, it adds only the rows that are missing: a row already there stays as it is.
INSERT INTO TRZ00004 (COD, nombre) VALUES (27, 'Acme') ON CONFLICT DO NOTHING;
INSERT INTO TRZ00004 (COD, nombre) VALUES (28, 'Globex') ON CONFLICT DO NOTHING;

INSERT INTO KRV00001 (codigo, nombre) VALUES (1, 'PDA01') ON CONFLICT DO NOTHING;

INSERT INTO auditoriaCabezal (codigo, estado, cliente, numero, fecha) VALUES (310, 3, 27, 'R-0042', '2023-01-19') ON CONFLICT DO NOTHING;
INSERT INTO auditoriaCabezal (codigo, estado, cliente, numero, fecha) VALUES (311, 0, 27, 'R-0043', '2023-01-20') ON CONFLICT DO NOTHING;
INSERT INTO auditoriaCabezal (codigo, estado, cliente, numero, fecha) VALUES (312, -1, 28, 'R-0044', '2023-01-21') ON CONFLICT DO NOTHING;
INSERT INTO KRV00010 (codigo, estado) VALUES (313, 1) ON CONFLICT DO NOTHING;

INSERT INTO KRV00009 (codigo, dispositivo, tipo_operativa) VALUES (310, 1, 4) ON CONFLICT DO NOTHING;
INSERT INTO KRV00009 (codigo, dispositivo, tipo_operativa) VALUES (311, 1, 4) ON CONFLICT DO NOTHING;
INSERT INTO KRV00009 (codigo, dispositivo, tipo_operativa) VALUES (312, 1, 4) ON CONFLICT DO NOTHING;
INSERT INTO KRV00009 (codigo, dispositivo, tipo_operativa) VALUES (313, 1, 3) ON CONFLICT DO NOTHING;

INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES (4410, 'AB-1', 'Tornillo', '7790001000011', 'Acme') ON CONFLICT DO NOTHING;
INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES (4411, 'AB-2', 'Tuerca', '7790001000028', 'Acme') ON CONFLICT DO NOTHING;
INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES (4412, 'AB-3', 'Arandela', '7790001000028', 'Acme') ON CONFLICT DO NOTHING;
INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES (5501, 'GX-1', 'Bulon', '7790001000011', 'Globex') ON CONFLICT DO NOTHING;

INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, ubicacion) VALUES (310, 1, 3, 4410, 'C1', 5, 'PDA01', 'A-01') ON CONFLICT DO NOTHING;
INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, ubicacion) VALUES (310, 2, 3, 4410, 'C1', 7.5, 'PDA01', 'A-01') ON CONFLICT DO NOTHING;
INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, ubicacion) VALUES (310, 3, 3, 4411, 'C2', 2, 'PDA01', 'B-02') ON CONFLICT DO NOTHING;

INSERT INTO KRV00040 (codigo, cliente, tipo, estado, dispositivo, orden, operacion, fecha, hora) VALUES (310, 27, 4, 3, 'PDA01', 1, 1, '20230119', '10:15:00') ON CONFLICT DO NOTHING;
