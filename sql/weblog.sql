/*
  Web log database weblog.fdb: one row per request that the web catalogue
  modules record (searches, pages, item views). Clients read it with their
  own SQL.

  To build by hand: create an empty database with
    CREATE DATABASE '/path/weblog.fdb' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;
  then run  isql-fb -q -b -i weblog.sql /path/weblog.fdb
*/

SET SQL DIALECT 3;

CREATE GENERATOR WEBLOG_GEN;

CREATE TABLE WEBLOG (
  ID              INTEGER NOT NULL,
  LOG_DATE        DATE DEFAULT CURRENT_DATE,
  LOG_TIME        TIME DEFAULT CURRENT_TIME,
  IPADDR          VARCHAR(64),
  ACCOUNTID       VARCHAR(80),
  MODULE          VARCHAR(40),
  REQUEST         VARCHAR(1000),
  SEARCH_TEXT     VARCHAR(500),
  RESULT_COUNT    INTEGER,
  USER_AGENT      VARCHAR(500),
  NOTE            VARCHAR(255),
  CONSTRAINT PK_WEBLOG PRIMARY KEY (ID)
);

CREATE INDEX IX_WEBLOG_LOG_DATE ON WEBLOG (LOG_DATE);

SET TERM ^ ;

CREATE TRIGGER WEBLOG_BI FOR WEBLOG ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW.ID IS NULL OR NEW.ID = 0) THEN NEW.ID = GEN_ID(WEBLOG_GEN, 1);
END^

SET TERM ; ^

COMMIT;
